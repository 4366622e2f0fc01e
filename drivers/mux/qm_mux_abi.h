/*
 * qm_mux user interface: request numbers and argument records of /dev/qm_mux.
 * Shared by the kernel module and its user (the recorder); fixed-size types,
 * little-endian, no implicit padding.
 */
#ifndef QM_MUX_ABI_H
#define QM_MUX_ABI_H

#ifdef __KERNEL__
#include <linux/types.h>
typedef s32 qm_s32;
typedef u32 qm_u32;
typedef u16 qm_u16;
typedef u8 qm_u8;
#else
#include <stdint.h>
typedef int32_t qm_s32;
typedef uint32_t qm_u32;
typedef uint16_t qm_u16;
typedef uint8_t qm_u8;
#endif

#define QM_MUX_MAJOR 217
#define QM_MUX_MINOR 1
#define QM_MUX_DEV_NAME "qm_mux"

/* Plain request numbers: no size or direction bits. */
#define IOCTL_SET_MUX_LIVE 0x100
#define IOCTL_SET_MUX_DEC 0x101
#define IOCTL_SET_MUX_JPEG 0x102
#define IOCTL_GET_MUX_JPEG_SNAP_DONE 0x103
#define IOCTL_SET_MUX_FPS 0x104
#define IOCTL_SET_MUX_LIVE_SNAP 0x105
#define IOCTL_GET_MUX_LIVE_SNAP_DONE 0x106
#define IOCTL_SET_MUX_JPEG_SNAP 0x107
#define IOCTL_SET_MUX_JPEG_ZOOM 0x108
#define IOCTL_SET_MUX_DISP 0x200
#define IOCTL_SET_MUX_DISP_FULL 0x201
#define IOCTL_SET_MUX_DISP_PIP 0x202
#define IOCTL_SET_MUX_DISP_RESERVED 0x203
#define IOCTL_SET_MUX_ZOOM 0x300
#define IOCTL_SET_MUX_PAUSE 0x301
#define IOCTL_SET_MUX_ZOOMOUT 0x302
#define IOCTL_SET_MUX_LCD_ONOFF 0x400
#define IOCTL_SET_MUX_CVBS_ONOFF 0x401
#define IOCTL_SET_MUX_DISP_ONOFF 0x403
#define IOCTL_SET_MUX_ROTATE 0x500
#define IOCTL_SET_MUX_CVBS_RES 0x600
#define IOCTL_SET_MUX_LCD_RES 0x601
#define IOCTL_SET_MUX_GUI_ROTATE 0x700
#define IOCTL_SET_MUX_DEBUG_MSG 0x800
#define IOCTL_SET_MUX_MOTION 0x900
#define IOCTL_SET_MUX_MOTION_CONTROL 0x901
#define IOCTL_GET_MUX_MOTION_DETECT 0x902
#define IOCTL_SET_MUX_ALGO_IMAGE_RELEASE 0x911
#define IOCTL_GET_MUX_ALGO_IMAGE_READY 0x912
#define IOCTL_SET_MUX_ALGO_TOP_LINE 0x913
#define IOCTL_SET_MUX_ALGO_BOTTOM_LINE 0x914

#define MUX_MODE_FULL 0
#define MUX_MODE_PIP 1

/* The mapped area: two buffers of 1920 x 1080 x 2 bytes. */
#define MUX_JPEG_BUF_SIZE 4147200u
#define MUX_MMAP_SIZE (2u * MUX_JPEG_BUF_SIZE)

struct mux_rect {
	qm_u16 x;
	qm_u16 y;
	qm_u16 w;
	qm_u16 h;
};

struct mux_scale_rect {
	struct mux_rect src;
	struct mux_rect dst;
};

struct mux_disp {
	qm_u8 mode;
	qm_u8 ch[2];
	qm_u8 pad;
	qm_s32 x;
	qm_s32 y;
	qm_s32 w;
	qm_s32 h;
};

/* Frame record of the capture, decoder and JPEG-capture hooks. Only the
 * named fields are read; the rest belongs to the calling driver. */
struct mux_frame {
	qm_s32 ch;
	qm_u8 rsv0[8];
	qm_u32 y;
	qm_u32 u;
	qm_u32 v;
	qm_s32 width;
	qm_s32 height;
	qm_u8 rsv1[112];
	qm_u32 motion_img; /* kernel address of the luma image for motion detection */
};

#define MUX_MOTION_LEVELS 6
#define MUX_MOTION_MAX_BLOCKS 1500

struct motion_param {
	qm_s32 width;
	qm_s32 height;
	qm_s32 block_w;
	qm_s32 block_h;
	qm_s32 blocks_x;
	qm_s32 blocks_y;
	qm_s32 frame_div;
	qm_s32 ref_period;
	qm_s32 skip_x;
	qm_s32 skip_y;
	qm_s32 sensitivity[MUX_MOTION_LEVELS];
	qm_s32 night_level;
	qm_s32 night_count;
	qm_s32 night_percent;
};

struct motion_control {
	qm_u8 enable;
	qm_u8 mode;  /* bit 0: previous frame, bit 1: reference frame */
	qm_u8 night; /* bit 0: dark-scene rule */
	qm_u8 level; /* 0..5 */
};

#define QM_MUX_ABI_ASSERT(name, cond) typedef char qm_mux_abi_##name[(cond) ? 1 : -1]
QM_MUX_ABI_ASSERT(rect, sizeof(struct mux_rect) == 8);
QM_MUX_ABI_ASSERT(scale_rect, sizeof(struct mux_scale_rect) == 16);
QM_MUX_ABI_ASSERT(disp, sizeof(struct mux_disp) == 20);
QM_MUX_ABI_ASSERT(frame, sizeof(struct mux_frame) == 148);
QM_MUX_ABI_ASSERT(param, sizeof(struct motion_param) == 76);
QM_MUX_ABI_ASSERT(control, sizeof(struct motion_control) == 4);
QM_MUX_ABI_ASSERT(disp_pip, __builtin_offsetof(struct mux_disp, x) == 4);
QM_MUX_ABI_ASSERT(frame_y, __builtin_offsetof(struct mux_frame, y) == 12);
QM_MUX_ABI_ASSERT(frame_w, __builtin_offsetof(struct mux_frame, width) == 24);
QM_MUX_ABI_ASSERT(frame_img, __builtin_offsetof(struct mux_frame, motion_img) == 144);

#endif
