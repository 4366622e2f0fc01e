/*
 * Kernel-API shim: the small part of the Linux kernel interface qm_mux uses,
 * in user space. Threads are pthreads with stop flags, jiffies run on a clock
 * the tests advance (or on real time), printk goes into a buffer the tests
 * read, copies from and to user memory can be made to fail.
 */
#ifndef KSHIM_H
#define KSHIM_H

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel's names map onto the shim's own symbols, so that nothing of the
 * shim clashes with the rest of the process that links it. */
#define printk kshim_printk
#define msleep kshim_msleep
#define spin_lock_init kshim_spin_lock_init
#define spin_lock kshim_spin_lock
#define spin_unlock kshim_spin_unlock
#define mutex_init kshim_mutex_init
#define mutex_lock kshim_mutex_lock
#define mutex_unlock kshim_mutex_unlock
#define mutex_destroy kshim_mutex_destroy
#define init_waitqueue_head kshim_init_waitqueue_head
#define wake_up_interruptible kshim_wake_up_interruptible
#define kthread_run kshim_kthread_run
#define kthread_should_stop kshim_kthread_should_stop
#define kthread_stop kshim_kthread_stop
#define timer_setup kshim_timer_setup
#define add_timer kshim_add_timer
#define mod_timer kshim_mod_timer
#define del_timer_sync kshim_del_timer_sync
#define create_singlethread_workqueue kshim_create_singlethread_workqueue
#define queue_work kshim_queue_work
#define flush_workqueue kshim_flush_workqueue
#define destroy_workqueue kshim_destroy_workqueue
#define copy_from_user kshim_copy_from_user
#define copy_to_user kshim_copy_to_user
#define simple_read_from_buffer kshim_simple_read_from_buffer
#define remap_pfn_range kshim_remap_pfn_range
#define register_chrdev kshim_register_chrdev
#define unregister_chrdev kshim_unregister_chrdev
#define class_create kshim_class_create
#define class_destroy kshim_class_destroy
#define device_create kshim_device_create
#define device_destroy kshim_device_destroy
#define proc_create kshim_proc_create
#define remove_proc_entry kshim_remove_proc_entry

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef u32 dev_t_k;

#define __user
#define __iomem
#define __init
#define __exit
#define KERN_INFO ""
#define KERN_ERR ""
#define KERN_WARNING ""
#define KERN_DEBUG ""
#define THIS_MODULE NULL
#define MODULE_LICENSE(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_AUTHOR(x)
/* A parameter is set by the simulation before the init runs. */
#define module_param(name, type, perm) type *const kshim_param_##name = &name;
#define EXPORT_SYMBOL(x)
#define ERESTARTSYS 512
#define HZ 100
#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_ALIGN(x) (((x) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1))

/* module_init/module_exit name the entry points the simulation calls. */
#define module_init(fn) int kshim_module_init(void) { return fn(); }
#define module_exit(fn) void kshim_module_exit(void) { fn(); }
int kshim_module_init(void);
void kshim_module_exit(void);

/* ---- printk ---- */
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Whole captured log as one string (valid until the next printk or clear). */
const char *kshim_log_text(void);
int kshim_log_contains(const char *needle);
int kshim_log_count(const char *needle);
void kshim_log_clear(void);
void kshim_log_echo(int on); /* also write printk lines to stderr */

/* ---- modes and clock ---- */
/* Manual mode (tests): kernel threads are created but not run, jiffies move
 * only with kshim_advance_jiffies, work items run with kshim_run_work and
 * msleep returns at once. Auto mode: everything runs on real time. */
void kshim_set_manual(int manual);
int kshim_manual(void);
unsigned long kshim_jiffies(void);
#define jiffies kshim_jiffies()
void kshim_advance_jiffies(unsigned long n); /* fires due timers in the caller */
void msleep(unsigned int ms);
#define time_after(a, b) ((long)((b) - (a)) < 0)

#define container_of(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

/* ---- shared words ---- */
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)

/* ---- locks ---- */
typedef struct { pthread_mutex_t m; } spinlock_t;
void spin_lock_init(spinlock_t *l);
void spin_lock(spinlock_t *l);
void spin_unlock(spinlock_t *l);
#define spin_lock_irqsave(l, flags) do { (void)(flags); spin_lock(l); } while (0)
#define spin_unlock_irqrestore(l, flags) do { (void)(flags); spin_unlock(l); } while (0)
struct mutex { pthread_mutex_t m; };
void mutex_init(struct mutex *m);
void mutex_lock(struct mutex *m);
void mutex_unlock(struct mutex *m);
void mutex_destroy(struct mutex *m);

/* ---- wait queues ---- */
typedef struct { pthread_mutex_t m; pthread_cond_t c; unsigned seq; } wait_queue_head_t;
void init_waitqueue_head(wait_queue_head_t *q);
void wake_up_interruptible(wait_queue_head_t *q);
#define wake_up_interruptible_all wake_up_interruptible
#define wake_up_all wake_up_interruptible
/* Wake-ups so far, read before the condition is tested. */
unsigned kshim_wait_seq(wait_queue_head_t *q);
/* Sleeps until a wake-up after seq or until jiffy end (in manual mode about a
 * millisecond at most: the clock moves by hand); nonzero when the sleep is to
 * end as by a signal (the calling kernel thread is asked to stop, or a test
 * injected a signal). */
int kshim_wait_until(wait_queue_head_t *q, unsigned seq, unsigned long end);
void kshim_inject_signal(int n); /* the next n waits end as by a signal */

#define wait_event_interruptible_timeout(wq, cond, tmo) ({                  \
	unsigned long __end = kshim_jiffies() + (unsigned long)(tmo);       \
	long __ret;                                                         \
	for (;;) {                                                          \
		unsigned __seq = kshim_wait_seq(&(wq));                     \
		if (cond) {                                                 \
			__ret = (long)(__end - kshim_jiffies());            \
			if (__ret < 1)                                      \
				__ret = 1;                                  \
			break;                                              \
		}                                                           \
		if ((long)(kshim_jiffies() - __end) >= 0) {                 \
			__ret = 0;                                          \
			break;                                              \
		}                                                           \
		if (kshim_wait_until(&(wq), __seq, __end)) {                \
			__ret = -ERESTARTSYS;                               \
			break;                                              \
		}                                                           \
	}                                                                   \
	__ret;                                                              \
})

/* ---- kernel threads ---- */
struct task_struct;
struct task_struct *kthread_run(int (*fn)(void *), void *data, const char *name);
int kthread_should_stop(void);
int kthread_stop(struct task_struct *t);
#define IS_ERR(p) ((uintptr_t)(p) >= (uintptr_t)-4095)
#define PTR_ERR(p) ((long)(intptr_t)(p))
#define ERR_PTR(e) ((void *)(intptr_t)(e))
void kshim_fail_kthread(int skip); /* the call after `skip` more kthread_run calls fails */

/* ---- timers (timer_setup style) ---- */
struct timer_list {
	void (*function)(struct timer_list *);
	unsigned long expires;
	int pending;
	int registered;
};
void timer_setup(struct timer_list *t, void (*fn)(struct timer_list *), unsigned int flags);
void add_timer(struct timer_list *t);
int mod_timer(struct timer_list *t, unsigned long expires);
int del_timer_sync(struct timer_list *t);

/* ---- work queues ---- */
struct work_struct;
typedef void (*work_func_t)(struct work_struct *);
struct work_struct {
	work_func_t func;
	int pending;
};
struct workqueue_struct;
#define INIT_WORK(w, f) do { (w)->func = (f); (w)->pending = 0; } while (0)
struct workqueue_struct *create_singlethread_workqueue(const char *name);
int queue_work(struct workqueue_struct *wq, struct work_struct *w);
void flush_workqueue(struct workqueue_struct *wq);
void destroy_workqueue(struct workqueue_struct *wq);
int kshim_run_work(void); /* manual mode: runs pending items, returns how many */

/* ---- user memory ---- */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
/* The copy after the next `skip` copies fails (skip 0: the very next one). */
void kshim_fail_copy(int skip);
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos,
				const void *from, size_t available);

/* ---- files, char devices, classes, proc ---- */
struct inode { int dummy; };
struct file { void *private_data; int flags; };
typedef struct { unsigned long prot; } pgprot_t;
struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	unsigned long vm_pgoff;
	unsigned long vm_flags;
	pgprot_t vm_page_prot;
	void *shim_mapped; /* where the shim's remap_pfn_range put the pages */
};
#define VM_IO 0x1UL
#define VM_DONTEXPAND 0x2UL
#define VM_DONTDUMP 0x4UL
#define pgprot_noncached(p) (p)
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t prot);
void kshim_fail_remap(int n);

struct file_operations {
	void *owner;
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
};

#define MKDEV(ma, mi) (((u32)(ma) << 20) | (u32)(mi))
#define MAJOR(d) ((u32)(d) >> 20)
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
void unregister_chrdev(unsigned int major, const char *name);
#ifndef __cplusplus
struct class;
struct device;
struct class *class_create(void *owner, const char *name);
void class_destroy(struct class *c);
struct device *device_create(struct class *c, struct device *parent, u32 devt, void *drvdata,
			     const char *fmt, ...);
void device_destroy(struct class *c, u32 devt);
#endif
struct proc_dir_entry;
struct proc_dir_entry *proc_create(const char *name, unsigned short mode, struct proc_dir_entry *parent,
				   const struct file_operations *fops);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

/* Lookups for the board adapter: the fops behind a device node or proc entry. */
const struct file_operations *kshim_device_node_fops(const char *node);
const struct file_operations *kshim_proc_fops(const char *name);

/* ---- I/O memory (resolved through the simulated platform) ---- */
void __iomem *kshim_ioremap(u32 phys, unsigned long size);
void kshim_iounmap(void __iomem *p);
/* Set by the simulated platform: fake physical address -> pointer, NULL when
 * [phys, phys + len) is not inside one region. */
extern void *(*kshim_phys_to_virt)(u32 phys, unsigned long len);

/* ---- object accounting, for leak tests ---- */
struct kshim_live {
	int threads;
	int timers;
	int workqueues;
	int chrdevs;
	int classes;
	int devices;
	int procs;
	int ioremaps;
};
void kshim_live_objects(struct kshim_live *out);

#ifdef __cplusplus
}
#endif

#endif
