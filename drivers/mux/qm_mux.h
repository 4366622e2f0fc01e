/* qm_mux internals shared by its source files. */
#ifndef QM_MUX_H
#define QM_MUX_H

#include "qm_mux_compat.h"

#define MUX_CHANNELS 4
#define MUX_QUEUE_SLOTS 6
#define MUX_OUT_BUFS 6
#define MUX_OUT_BUF_SIZE 622080u /* 720 x 576 x 1.5 */
#define MUX_VSYNC_PERIOD 62
#define MUX_TIMER_PERIOD 100    /* jiffies */
#define MUX_MOTION_WAIT 50      /* jiffies */
#define MUX_IDLE_WAIT 50        /* jiffies: longest sleep of an idle thread without a wake-up */
#define MUX_DEC_THROTTLE_MS 200 /* longest hold of the decoder in its hook */
#define MUX_SNAP_MAX_W 1920
#define MUX_SNAP_MAX_H 1080
#define MUX_FRAME_MAX_W 1920
#define MUX_FRAME_MAX_H 1088

#define SCALER_CMD_KERNEL 16 /* TCC_SCALER_IOCTRL_KERENL */
#define G2D_CMD_OP 257
#define G2D_CMD_RGB_ROTATE 260
#define FMT_YUV420 3
#define FMT_RGB565 18
#define RDMA_FMT_RGB565 10

/* Display register blocks. */
#define VIOC_DISP0 ((void *)0xF3000000UL)
#define VIOC_DISP1 ((void *)0xF3000100UL)
#define VIOC_RDMA00 ((void *)0xF3000400UL)
#define VIOC_RDMA01 ((void *)0xF3000500UL)
#define VIOC_RDMA02 ((void *)0xF3000600UL)
#define VIOC_RDMA04 ((void *)0xF3000800UL)
#define VIOC_RDMA05 ((void *)0xF3000900UL)
#define VIOC_RDMA06 ((void *)0xF3000A00UL)
#define VIOC_WMIX0 ((void *)0xF3001800UL)
#define VIOC_WMIX1 ((void *)0xF3001900UL)
#define MUX_DISP_CTRL(d) ((d) ? VIOC_DISP1 : VIOC_DISP0)
#define MUX_VIDEO_LAYER(d) ((d) ? VIOC_RDMA06 : VIOC_RDMA02)
#define MUX_GUI_LAYER(d) ((d) ? VIOC_RDMA04 : VIOC_RDMA00)
#define MUX_MIXER(d) ((d) ? VIOC_WMIX1 : VIOC_WMIX0)

#define MUX_DBG(...) do { if (READ_ONCE(dev->debug_msg)) printk(KERN_INFO __VA_ARGS__); } while (0)
#define MUX_EVEN(v) (((v) & 1) ? (v) + 1 : (v))

/* Request record of the scaler, 96 bytes. */
struct mux_scaler_req {
	u32 response_type;
	u32 src_y, src_u, src_v;
	u32 src_fmt;
	u32 src_w, src_h;
	u32 src_left, src_top, src_right, src_bottom;
	u32 dst_y, dst_u, dst_v;
	u32 dst_fmt;
	u32 dst_w, dst_h;
	u32 dst_left, dst_top, dst_right, dst_bottom;
	u8 rsv[12];
};

/* Request record of the 2D engine, 104 bytes. */
struct mux_g2d_req {
	u32 response_type;
	u32 src0, src1, src2;
	u32 src_fmt;
	u32 rsv20, rsv24;
	u32 src_w, src_h;
	u32 rsv36;
	u32 crop_x, crop_y, crop_w, crop_h;
	u32 dst0, dst1, dst2;
	u32 dst_fmt;
	u32 rsv72, rsv76;
	u32 dst_w, dst_h;
	u32 dst_x, dst_y;
	u32 op;
	u32 rsv100;
};

QM_MUX_ABI_ASSERT(scaler_req, sizeof(struct mux_scaler_req) == 96);
QM_MUX_ABI_ASSERT(scaler_dst, __builtin_offsetof(struct mux_scaler_req, dst_y) == 44);
QM_MUX_ABI_ASSERT(g2d_req, sizeof(struct mux_g2d_req) == 104);
QM_MUX_ABI_ASSERT(g2d_op, __builtin_offsetof(struct mux_g2d_req, op) == 96);

struct mux_onoff_rect {
	s32 on;
	u16 x, y, w, h;
};

struct mux_lcd {
	u8 onoff, disp, fmt;
	s32 width, heigth;
};

struct mux_cvbs {
	u8 onoff, disp, fmt;
	s32 width, height;
};

struct mux_out_ring {
	s32 push, pop, valid;
	u32 addr[MUX_OUT_BUFS][3];
};

struct motion_process {
	s8 result;
	u8 counter;
	s32 px_threshold;
	s32 mb_threshold;
	s32 tm_threshold;
	s32 spatial;
	u16 changed;
	u16 flags[MUX_MOTION_MAX_BLOCKS];
	u16 prev[MUX_MOTION_MAX_BLOCKS];
	u16 cur[MUX_MOTION_MAX_BLOCKS];
	u16 ref[MUX_MOTION_MAX_BLOCKS];
	s16 night_counter;
	s16 night;
};

/*
 * The device record: everything the queue, compose, display and motion code
 * share, one instance per loaded module. Which lock covers which field:
 *   queue_push_lock: input-queue slots and indices, output ring, pacing
 *     counters, snapshot masks, gui_rect, disp_refresh, JPEG-capture slots;
 *   compose_lock: layout (zoom, full, PIP rectangle, sizes, rotation, flip),
 *     snapshot rectangles, gui_page and every scaler and 2D-engine call;
 *   motion_lock: PARAM, MOTION and the pending motion pair;
 *   motion_run_lock: process[] while a detection or a threshold update runs.
 * Words read outside their lock (disp_on, dec_mode, mux_fps, debug_msg, the
 * layout's mode and channels, the paths' onoff, the queue and ring counts,
 * the masks, the debug counters) are written with WRITE_ONCE and read with
 * READ_ONCE.
 */
struct qm_mux_dev {
	s32 debug_msg, algo_top_line, algo_bottom_line;
	s32 disp_on, dec_mode, mux_fps, mux_rotation, mux_flip_mode;
	struct mux_lcd lcd;
	struct mux_cvbs cvbs;
	struct mux_onoff_rect mux_zoom, mux_full;
	struct mux_rect jpeg_snap_in, jpeg_snap_out, gui_rect;
	s32 snap_done, jpeg_snap_req, live_snap_req, algo_image_ready, gui_req;
	s32 live_snap_refused; /* live requests refused on the current frame */
	u8 disp_refresh;
	struct mux_disp mux_disp;
	struct mux_out_ring mux_disp_out;
	s32 vsync_tick, shown_cnt;

	/* Input queue (frame intake). */
	s32 mux_queueing_push, mux_queueing_pop, mux_queueing_valid, queue_ch_mask;
	struct mux_frame mux_queue[MUX_CHANNELS][MUX_QUEUE_SLOTS];
	struct mux_frame mux_cur_frame[MUX_CHANNELS];
	struct mux_frame mux_jpeg_frame[MUX_CHANNELS];

	/* Debug counters of the timer period and the rear-camera watchdog. */
	s32 mux_cnt[2], mux_pop[2], mux_vsync, md_cnt[MUX_CHANNELS], rcam_silent;

	spinlock_t queue_push_lock;
	struct mutex compose_lock;
	struct mutex request_lock; /* requests are served one at a time */

	/* Memory: the mapped area, the output ring, the 2D work buffer, the GUI pages. */
	u32 jpeg_buf[MUX_CHANNELS], _mmap_phy_buf, _mmap_buf_size;
	u32 fb_scaler_pbuf[MUX_OUT_BUFS], fb_grp_pbuf, fb_video_pbuf[3];
	u8 __iomem *fb_scaler_vbuf[MUX_OUT_BUFS];
	u8 __iomem *fb_grp_vbuf, *fb_video_vbuf[3], *fb_scaler_map, *fb_video_map;
	s32 gui_page;
	s32 load_w, load_h; /* sizes the GUI pages and the work buffer were laid out for */

	/* The platform scaler and 2D engine, opened once on the module's own files. */
	struct inode scaler_inode, g2d_inode;
	struct file scaler_filp, g2d_filp;
	int handles_open, scaler_open_ok, g2d_open_ok;

	/* Motion detection. */
	struct motion_param PARAM[MUX_CHANNELS];
	struct motion_control MOTION[MUX_CHANNELS];
	struct motion_process process[MUX_CHANNELS];
	s32 init[MUX_CHANNELS];
	spinlock_t motion_lock;
	struct mutex motion_run_lock;
	u8 workqueue_ch;
	u32 workqueue_img_vbuf;
	struct work_struct motion_queue;
	struct workqueue_struct *motion_workqueue;
	wait_queue_head_t wait_mux_motion_detect;
	s32 motion_reported;

	/* What runs on its own: the two kernel threads and the timer. The
	 * compositor sleeps on compose_wait until there is work, the output
	 * thread on disp_wait while the display is off. */
	struct task_struct *mux_thread, *mux_thread2;
	wait_queue_head_t compose_wait, disp_wait;
	struct timer_list mux_timer;
	s32 mux_timer_stopping;
	int timer_on;
};

/* The loaded module's device. */
struct qm_mux_dev *qm_mux_device(void);
/* disp_on changes go through here: switching on wakes the idle threads. */
void qm_mux_set_disp_on(struct qm_mux_dev *dev, s32 on);
/* Wakes the compositor: a frame, a request or room in the output ring. */
void qm_mux_kick(struct qm_mux_dev *dev);

/* Frame intake (qm_mux_queue.c). */
void qm_mux_queue_reset_locked(struct qm_mux_dev *dev);
void qm_mux_ring_reset_locked(struct qm_mux_dev *dev);
void qm_mux_count(s32 *c);
void qm_mux_pipeline_reset(struct qm_mux_dev *dev);
void qm_mux_consume_one(struct qm_mux_dev *dev);
void qm_mux_hooks_install(struct qm_mux_dev *dev);
void qm_mux_hooks_remove(void);

/* Composition and copies (qm_mux_compose.c). */
int qm_mux_output_size(struct qm_mux_dev *dev, s32 *w, s32 *h);
void qm_mux_compose(struct qm_mux_dev *dev, struct mux_frame *main_frame, struct mux_frame *sub_frame);
enum { MUX_SNAP_DONE, MUX_SNAP_REFUSED, MUX_SNAP_WAIT };
int qm_mux_snapshot_copy(struct qm_mux_dev *dev, int ch, struct mux_frame *frame);
void qm_mux_jpeg_slot_get(struct qm_mux_dev *dev, int ch, struct mux_frame *out);
void qm_mux_jpeg_slot_put_height(struct qm_mux_dev *dev, int ch, const struct mux_frame *f);
void qm_mux_lane_copy(struct qm_mux_dev *dev, struct mux_frame *frame);
void qm_mux_gui_blit(struct qm_mux_dev *dev, struct mux_rect r);
int qm_mux_gui_rotate90(struct qm_mux_dev *dev, u32 src, u32 dst, u32 w, u32 h);
int qm_mux_compose_round(struct qm_mux_dev *dev);
int qm_mux_thread2(void *arg);
int qm_mux_scaler(struct qm_mux_dev *dev, struct mux_scaler_req *req);
int qm_mux_g2d(struct qm_mux_dev *dev, struct mux_g2d_req *req);

/* Motion detection (qm_mux_motion.c). */
void qm_mux_motion_offer(struct qm_mux_dev *dev, int ch, u32 img);
void qm_mux_motion_thresholds(struct qm_mux_dev *dev, int ch);
void qm_mux_motion_early(struct qm_mux_dev *dev);
int qm_mux_motion_setup(struct qm_mux_dev *dev);
void qm_mux_motion_teardown(struct qm_mux_dev *dev);
long qm_mux_motion_wait(struct qm_mux_dev *dev);
int qm_mux_motion_param_valid(const struct motion_param *p);
void qm_mux_motion_run(struct qm_mux_dev *dev, int ch, u32 img);

/* Display output and timer (qm_mux_disp.c). */
int qm_mux_output_round(struct qm_mux_dev *dev);
int qm_mux_thread(void *arg);
void qm_mux_cvbs_gui_setup(struct qm_mux_dev *dev);
void qm_mux_timer_start(struct qm_mux_dev *dev);
void qm_mux_timer_stop(struct qm_mux_dev *dev);
void qm_mux_timer_tick(struct qm_mux_dev *dev);

#endif
