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

#define MUX_DBG(...) do { if (READ_ONCE(debug_msg)) printk(KERN_INFO __VA_ARGS__); } while (0)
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

/* Module parameters. */
extern int lcd_width, lcd_height, cvbs_gui;

/* Module state (one instance each). */
extern s32 debug_msg, algo_top_line, algo_bottom_line;
extern s32 disp_on, dec_mode, mux_fps, mux_rotation, mux_flip_mode;
extern struct mux_lcd lcd;
extern struct mux_cvbs cvbs;
extern struct mux_onoff_rect mux_zoom, mux_full;
extern struct mux_rect jpeg_snap_in, jpeg_snap_out, gui_rect;
extern s32 snap_done, jpeg_snap_req, live_snap_req, algo_image_ready, gui_req;
extern s32 live_snap_refused;
extern u8 disp_refresh;
extern struct mux_disp mux_disp;
extern struct mux_out_ring mux_disp_out;
extern s32 vsync_tick, shown_cnt;
extern s32 mux_queueing_push, mux_queueing_pop, mux_queueing_valid, queue_ch_mask;
extern struct mux_frame mux_queue[MUX_CHANNELS][MUX_QUEUE_SLOTS];
extern struct mux_frame mux_cur_frame[MUX_CHANNELS];
extern struct mux_frame mux_jpeg_frame[MUX_CHANNELS];
extern s32 mux_cnt[2], mux_pop[2], mux_vsync, md_cnt[MUX_CHANNELS], rcam_silent;
extern spinlock_t queue_push_lock;
extern struct mutex compose_lock;
extern u32 jpeg_buf[MUX_CHANNELS], _mmap_phy_buf, _mmap_buf_size;
extern u32 fb_scaler_pbuf[MUX_OUT_BUFS], fb_grp_pbuf, fb_video_pbuf[3];
extern u8 __iomem *fb_scaler_vbuf[MUX_OUT_BUFS];
extern s32 gui_page;
extern struct motion_param PARAM[MUX_CHANNELS];
extern struct motion_control MOTION[MUX_CHANNELS];
extern struct motion_process process[MUX_CHANNELS];
extern s32 init[MUX_CHANNELS];
extern struct file scaler_filp, g2d_filp;
extern int mux_handles_open;

/* Frame intake (qm_mux_queue.c). */
int mux_push_queue(struct mux_frame *frame);
int jpg_push_queue(struct mux_frame *frame);
void mux_queue_reset_locked(void);
void mux_ring_reset_locked(void);
void mux_count(s32 *c);
void mux_pipeline_reset(void);
void mux_consume_one(void);
void mux_hooks_install(void);
void mux_hooks_remove(void);

/* Composition and copies (qm_mux_compose.c). */
int mux_output_size(s32 *w, s32 *h);
void mux_compose(struct mux_frame *main_frame, struct mux_frame *sub_frame);
enum { MUX_SNAP_DONE, MUX_SNAP_REFUSED, MUX_SNAP_WAIT };
int mux_snapshot_copy(int ch, struct mux_frame *frame);
void mux_jpeg_slot_get(int ch, struct mux_frame *out);
void mux_jpeg_slot_put_height(int ch, const struct mux_frame *f);
void mux_lane_copy(struct mux_frame *frame);
void mux_gui_blit(struct mux_rect r);
int mux_gui_rotate90(u32 src, u32 dst, u32 w, u32 h);
int mux_compose_round(void);
int qm_mux_thread2(void *arg);
int mux_scaler(struct mux_scaler_req *req);
int mux_g2d(struct mux_g2d_req *req);

/* Motion detection (qm_mux_motion.c). */
void mux_motion_offer(int ch, u32 img);
void mux_motion_thresholds(int ch);
void mux_motion_early(void);
int mux_motion_setup(void);
void mux_motion_teardown(void);
long mux_motion_wait(void);
int mux_motion_param_valid(const struct motion_param *p);
void mux_motion_run(int ch, u32 img);
extern spinlock_t motion_lock;

/* Display output and timer (qm_mux_disp.c). */
void mux_output_round(void);
int qm_mux_thread(void *arg);
void mux_cvbs_gui_setup(void);
void mux_timer_start(void);
void mux_timer_stop(void);
void mux_timer_tick(void);

#endif
