/*
 * The one place where qm_mux meets its environment: the kernel's headers in a
 * kernel build, the user-space shim (shim/kshim.h) otherwise, plus the board
 * functions the module calls (display blocks, vertical sync, scaler, 2D
 * engine, reserved memory, capture hooks), which the board support package
 * provides at load time on the target and the simulated platform in user space.
 */
#ifndef QM_MUX_COMPAT_H
#define QM_MUX_COMPAT_H

#ifdef __KERNEL__

#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/version.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/mm.h>
#include <linux/io.h>
#include <linux/uaccess.h>
#include <linux/kthread.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/wait.h>
#include <linux/timer.h>
#include <linux/workqueue.h>
#include <linux/proc_fs.h>
#include <linux/string.h>
#include <linux/err.h>

#if LINUX_VERSION_CODE >= KERNEL_VERSION(4, 15, 0)
#define QM_TIMER_FN(name) void name(struct timer_list *qm_timer_arg)
#define QM_TIMER_INIT(t, fn, owner) timer_setup((t), (fn), 0)
#define QM_TIMER_DEV(type, member) container_of(qm_timer_arg, type, member)
#else
#define QM_TIMER_FN(name) void name(unsigned long qm_timer_arg)
#define QM_TIMER_INIT(t, fn, owner) setup_timer((t), (fn), (unsigned long)(owner))
#define QM_TIMER_DEV(type, member) ((type *)qm_timer_arg)
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
#define QM_PROC_OPS(var, rd, wr) \
	static const struct proc_ops var = { .proc_read = (rd), .proc_write = (wr) }
#else
#define QM_PROC_OPS(var, rd, wr) \
	static const struct file_operations var = { .owner = THIS_MODULE, .read = (rd), .write = (wr) }
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(3, 7, 0)
#define QM_VMA_FLAGS (VM_IO | VM_DONTEXPAND | VM_DONTDUMP)
#else
#define QM_VMA_FLAGS (VM_IO | VM_RESERVED)
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
#define QM_VMA_SET_FLAGS(vma) vm_flags_set((vma), QM_VMA_FLAGS)
#else
#define QM_VMA_SET_FLAGS(vma) ((vma)->vm_flags |= QM_VMA_FLAGS)
#endif

#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 6, 0)
#define QM_IOREMAP(phys, size) ioremap((phys), (size))
#else
#define QM_IOREMAP(phys, size) ioremap_nocache((phys), (size))
#endif
#define QM_IOUNMAP(p) iounmap(p)

#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
#define QM_CLASS_CREATE(name) class_create(name)
#else
#define QM_CLASS_CREATE(name) class_create(THIS_MODULE, (name))
#endif

/* Kernels before 3.19 and 3.14 lack these. */
#ifndef READ_ONCE
#define READ_ONCE(x) ACCESS_ONCE(x)
#define WRITE_ONCE(x, v) (ACCESS_ONCE(x) = (v))
#endif
#ifndef smp_load_acquire
#define smp_load_acquire(p) ({ typeof(*(p)) qm_v_ = ACCESS_ONCE(*(p)); smp_mb(); qm_v_; })
#define smp_store_release(p, v) do { smp_mb(); ACCESS_ONCE(*(p)) = (v); } while (0)
#endif

/* The capture driver hands the motion image as a kernel address. */
#define QM_KVA(addr, len) ((const u8 *)(unsigned long)(addr))

#else /* user-space build */

#include "shim/kshim.h"
#include "shim/sim_platform_names.h"

#define QM_TIMER_FN(name) void name(struct timer_list *qm_timer_arg)
#define QM_TIMER_INIT(t, fn, owner) timer_setup((t), (fn), 0)
#define QM_TIMER_DEV(type, member) container_of(qm_timer_arg, type, member)
#define QM_PROC_OPS(var, rd, wr) \
	static const struct file_operations var = { .read = (rd), .write = (wr) }
#define QM_VMA_FLAGS (VM_IO | VM_DONTEXPAND | VM_DONTDUMP)
#define QM_VMA_SET_FLAGS(vma) ((vma)->vm_flags |= QM_VMA_FLAGS)
#define QM_IOREMAP(phys, size) kshim_ioremap((phys), (size))
#define QM_IOUNMAP(p) kshim_iounmap(p)
#define QM_CLASS_CREATE(name) class_create(THIS_MODULE, (name))
/* In the simulation the motion image lives in simulated reserved memory. */
#define QM_KVA(addr, len) ((const u8 *)kshim_phys_to_virt((addr), (len)))

#endif

#include "qm_mux_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- board functions (not part of this module) ---- */

/* Reserved memory region by name. */
struct qm_pmap {
	unsigned int base;
	unsigned int size;
};
int pmap_get_info(const char *name, struct qm_pmap *mem);

/* Display blocks, addressed by the kernel address of their register block. */
void VIOC_RDMA_SetImageBase(void *rdma, unsigned int y, unsigned int u, unsigned int v);
void VIOC_RDMA_SetImageEnable(void *rdma);
void VIOC_RDMA_SetImageDisable(void *rdma);
void VIOC_RDMA_SetImageFormat(void *rdma, unsigned int fmt);
void VIOC_RDMA_SetImageOffset(void *rdma, unsigned int fmt, unsigned int width);
void VIOC_RDMA_SetImageSize(void *rdma, unsigned int w, unsigned int h);
void VIOC_RDMA_SetImageScale(void *rdma, unsigned int sx, unsigned int sy);
void VIOC_RDMA_SetImageIntl(void *rdma, unsigned int intl);
void VIOC_RDMA_SetImageY2REnable(void *rdma, unsigned int on);
void VIOC_RDMA_SetImageY2RMode(void *rdma, unsigned int mode);
void VIOC_WMIX_SetPosition(void *wmix, unsigned int layer, unsigned int x, unsigned int y);
void VIOC_WMIX_SetChromaKey(void *wmix, unsigned int layer, unsigned int on, unsigned int kr,
			    unsigned int kg, unsigned int kb, unsigned int mr, unsigned int mg,
			    unsigned int mb);
void VIOC_WMIX_SetUpdate(void *wmix);
void VIOC_DISP_GetSize(void *disp, unsigned int *w, unsigned int *h);
void VIOC_DISP_TurnOff(void *disp);
void tca_vsync0_wait(void);
void tca_vsync1_wait(void);
void set_nocapture(void);
void set_rcam_remove(void);

/* Scaler and 2D engine, each opened once on the module's own file objects. */
int tcc_scaler_open(struct inode *inode, struct file *filp);
long tcc_scaler_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int tcc_scaler_release(struct inode *inode, struct file *filp);
int tcc_grp_open(struct inode *inode, struct file *filp);
long tcc_grp_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
int tcc_grp_release(struct inode *inode, struct file *filp);

/* Frame hooks of the capture, decoder and JPEG-capture drivers. */
typedef int (*qm_frame_hook_t)(struct mux_frame *frame);
extern qm_frame_hook_t fcn_tcc_live_push0, fcn_tcc_live_push1, fcn_tcc_live_push2, fcn_tcc_live_push3;
extern qm_frame_hook_t fcn_tcc_dec_push;
extern qm_frame_hook_t fcn_tcc_jpeg_push0, fcn_tcc_jpeg_push1, fcn_tcc_jpeg_push2, fcn_tcc_jpeg_push3;

#ifdef __cplusplus
}
#endif

#endif
