/* Display output paced by vertical sync, composite GUI set-up, module timer. */
#include "qm_mux.h"

s32 vsync_tick, shown_cnt, mux_vsync, rcam_silent;
s32 mux_pop[2];
static struct timer_list mux_timer;
static int mux_timer_stopping;

static void vsync_wait(void)
{
	if (READ_ONCE(cvbs.onoff))
		tca_vsync1_wait();
	else
		tca_vsync0_wait();
}

/* Heals indices that contradict their counts; live mode, once a period.
 * Caller holds queue_push_lock; returns nonzero when the pipeline was reset. */
static int period_end_check_locked(void)
{
	int broken;

	if (mux_disp_out.valid > 2) {
		mux_disp_out.pop = (mux_disp_out.pop + 1) % MUX_OUT_BUFS;
		WRITE_ONCE(mux_disp_out.valid, mux_disp_out.valid - 1);
	}
	broken = mux_disp_out.valid < 0 ||
		 (mux_disp_out.valid > 0 && mux_disp_out.push == mux_disp_out.pop) ||
		 mux_queueing_valid < 0 ||
		 (mux_queueing_valid > 0 && mux_queueing_push == mux_queueing_pop);
	if (broken) {
		WRITE_ONCE(disp_on, 0);
		mux_ring_reset_locked();
		mux_queue_reset_locked();
	}
	return broken;
}

/* One round of qm_mux_thread. The pacing counters are reset by requests
 * (pipeline reset) while this thread counts: both sides hold
 * queue_push_lock. */
void mux_output_round(void)
{
	unsigned long flags = 0;
	s32 push, pop, valid;
	u32 y, u, v;
	int d, due, healed = 0;

	if (!READ_ONCE(disp_on)) {
		spin_lock_irqsave(&queue_push_lock, flags);
		vsync_tick = 0;
		shown_cnt = 0;
		spin_unlock_irqrestore(&queue_push_lock, flags);
		msleep(2);
		return;
	}
	mux_count(&mux_vsync);
	vsync_wait();

	spin_lock_irqsave(&queue_push_lock, flags);
	vsync_tick++;
	if (vsync_tick >= MUX_VSYNC_PERIOD) {
		vsync_tick = 0;
		shown_cnt = 0;
		if (!READ_ONCE(dec_mode))
			healed = period_end_check_locked();
	}
	/* The rate comes from user space: keep the product from overflowing. */
	due = (s64)READ_ONCE(mux_fps) * vsync_tick > (s64)MUX_VSYNC_PERIOD * shown_cnt;
	if (due)
		shown_cnt++;
	spin_unlock_irqrestore(&queue_push_lock, flags);
	if (healed) {
		msleep(100);
		WRITE_ONCE(disp_on, 1);
	}
	if (!due)
		return;

	if (READ_ONCE(lcd.onoff)) {
		d = lcd.disp;
	} else if (READ_ONCE(cvbs.onoff)) {
		d = cvbs.disp;
	} else {
		vsync_wait();
		spin_lock_irqsave(&queue_push_lock, flags);
		vsync_tick = 0;
		shown_cnt = 0;
		mux_ring_reset_locked();
		spin_unlock_irqrestore(&queue_push_lock, flags);
		return;
	}

	spin_lock_irqsave(&queue_push_lock, flags);
	if (mux_disp_out.valid <= 0) {
		spin_unlock_irqrestore(&queue_push_lock, flags);
		set_nocapture();
		return;
	}
	pop = mux_disp_out.pop;
	y = mux_disp_out.addr[pop][0];
	u = mux_disp_out.addr[pop][1];
	v = mux_disp_out.addr[pop][2];
	spin_unlock_irqrestore(&queue_push_lock, flags);

	VIOC_RDMA_SetImageBase(MUX_VIDEO_LAYER(d), y, u, v);
	VIOC_RDMA_SetImageEnable(MUX_VIDEO_LAYER(d));
	VIOC_WMIX_SetUpdate(MUX_MIXER(d));

	spin_lock_irqsave(&queue_push_lock, flags);
	mux_disp_out.pop = (mux_disp_out.pop + 1) % MUX_OUT_BUFS;
	WRITE_ONCE(mux_disp_out.valid, mux_disp_out.valid - 1);
	valid = mux_disp_out.valid;
	push = mux_disp_out.push;
	pop = mux_disp_out.pop;
	if (valid > 5)
		mux_ring_reset_locked();
	spin_unlock_irqrestore(&queue_push_lock, flags);
	if (valid > 5) {
		printk(KERN_ERR "**************************************************************\n");
		printk(KERN_ERR "mux_disp_out.push = %d\n", push);
		printk(KERN_ERR "mux_disp_out.pop = %d\n", pop);
		printk(KERN_ERR "mux_disp_out.valid = %d\n", valid);
		printk(KERN_ERR "**************************************************************\n");
	}
}

int qm_mux_thread(void *arg)
{
	(void)arg;
	while (!kthread_should_stop())
		mux_output_round();
	return 0;
}

void mux_cvbs_gui_setup(void)
{
	void *mix = MUX_MIXER(cvbs.disp);
	void *layer = cvbs.disp ? VIOC_RDMA05 : VIOC_RDMA01;

	if (lcd.disp == 0) {
		VIOC_RDMA_SetImageDisable(VIOC_RDMA02);
		VIOC_RDMA_SetImageEnable(VIOC_RDMA05);
	}
	VIOC_WMIX_SetPosition(mix, 1, 0, 1);
	VIOC_WMIX_SetChromaKey(mix, 1, 1, 255, 0, 255, 248, 252, 248);
	VIOC_RDMA_SetImageFormat(layer, RDMA_FMT_RGB565);
	VIOC_RDMA_SetImageOffset(layer, RDMA_FMT_RGB565, cvbs.width);
	VIOC_RDMA_SetImageY2REnable(layer, 0);
	VIOC_RDMA_SetImageSize(layer, cvbs.width, cvbs.height);
	VIOC_RDMA_SetImageBase(layer, fb_video_pbuf[0], fb_video_pbuf[0], fb_video_pbuf[0]);
	VIOC_RDMA_SetImageEnable(layer);
	VIOC_WMIX_SetUpdate(mix);
	VIOC_RDMA_SetImageDisable(VIOC_RDMA00);
	VIOC_RDMA_SetImageDisable(VIOC_RDMA01);
	VIOC_RDMA_SetImageDisable(VIOC_RDMA02);
	VIOC_DISP_TurnOff(VIOC_DISP0);
}

/* The rear camera's frames of the period just ended, or -1 when the rear
 * camera is not part of the picture on screen. */
static int rear_frames(void)
{
	int m = READ_ONCE(mux_disp.ch[0]);

	if (!READ_ONCE(disp_on))
		return -1;
	if (m == 3)
		return READ_ONCE(mux_cnt[0]);
	if (m == 2 && READ_ONCE(mux_disp.mode) == MUX_MODE_PIP && READ_ONCE(mux_disp.ch[1]) == 3)
		return READ_ONCE(mux_cnt[1]);
	return -1;
}

void mux_timer_tick(void)
{
	int rear;

	MUX_DBG("MUX : CH(%d) C[%2d][%2d], P[%2d][%2d], V[%2d] M[%2d][%2d]\n", READ_ONCE(mux_disp.ch[0]),
		READ_ONCE(mux_cnt[0]), READ_ONCE(mux_cnt[1]), READ_ONCE(mux_pop[0]), READ_ONCE(mux_pop[1]),
		READ_ONCE(mux_vsync), READ_ONCE(md_cnt[2]), READ_ONCE(md_cnt[3]));
	rear = rear_frames();
	if (rear != 0) {
		rcam_silent = 0;
	} else if (rcam_silent <= 3) {
		rcam_silent++;
	} else {
		set_rcam_remove();
		rcam_silent = 0;
	}
	WRITE_ONCE(mux_vsync, 0);
	WRITE_ONCE(mux_cnt[0], 0);
	WRITE_ONCE(mux_cnt[1], 0);
	WRITE_ONCE(mux_pop[0], 0);
	WRITE_ONCE(mux_pop[1], 0);
	WRITE_ONCE(md_cnt[2], 0);
	WRITE_ONCE(md_cnt[3], 0);
}

static QM_TIMER_FN(mux_timer_fn)
{
	(void)qm_timer_arg;
	mux_timer_tick();
	if (!READ_ONCE(mux_timer_stopping))
		mod_timer(&mux_timer, jiffies + MUX_TIMER_PERIOD);
}

void mux_timer_start(void)
{
	mux_timer_stopping = 0;
	rcam_silent = 0;
	QM_TIMER_INIT(&mux_timer, mux_timer_fn);
	mod_timer(&mux_timer, jiffies + MUX_TIMER_PERIOD);
}

void mux_timer_stop(void)
{
	WRITE_ONCE(mux_timer_stopping, 1);
	del_timer_sync(&mux_timer);
}
