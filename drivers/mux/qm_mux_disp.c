/* Display output paced by vertical sync, composite GUI set-up, module timer. */
#include "qm_mux.h"

/* Waits for the next vertical sync, so callers drop queue_push_lock first. */
static void vsync_wait(struct qm_mux_dev *dev)
{
	if (READ_ONCE(dev->cvbs.onoff))
		tca_vsync1_wait();
	else
		tca_vsync0_wait();
}

/* Heals indices that contradict their counts; live mode, once a period.
 * Caller holds queue_push_lock; returns nonzero when the pipeline was reset. */
static int period_end_check_locked(struct qm_mux_dev *dev)
{
	int broken;

	/* More than two waiting pictures mean growing delay in live mode, so the oldest is dropped, at
	   most one per period. */
	if (dev->mux_disp_out.valid > 2) {
		dev->mux_disp_out.pop = (dev->mux_disp_out.pop + 1) % MUX_OUT_BUFS;
		WRITE_ONCE(dev->mux_disp_out.valid, dev->mux_disp_out.valid - 1);
	}
	/* Equal indices mean an empty ring: the compositor stops one short of full, so push == pop
	   with a positive count cannot be a filled ring. */
	broken = dev->mux_disp_out.valid < 0 ||
		 (dev->mux_disp_out.valid > 0 && dev->mux_disp_out.push == dev->mux_disp_out.pop) ||
		 dev->mux_queueing_valid < 0 ||
		 (dev->mux_queueing_valid > 0 && dev->mux_queueing_push == dev->mux_queueing_pop);
	if (broken) {
		/* Called with 0 this only stores the flag, with no wake-up under the spinlock. The caller
		   switches the display on again after the lock is released. */
		qm_mux_set_disp_on(dev, 0);
		qm_mux_ring_reset_locked(dev);
		qm_mux_queue_reset_locked(dev);
	}
	return broken;
}

/* Both threads sleep while the display is off, the output thread on disp_wait and the compositor
   on compose_wait, so switching on wakes both. */
void qm_mux_set_disp_on(struct qm_mux_dev *dev, s32 on)
{
	WRITE_ONCE(dev->disp_on, on);
	if (on) {
		wake_up_interruptible(&dev->disp_wait);
		qm_mux_kick(dev);
	}
}

/* One round of qm_mux_thread; 0 when the display is off. The pacing counters are reset by requests
 * (pipeline reset) while this thread counts: both sides hold
 * queue_push_lock. */
int qm_mux_output_round(struct qm_mux_dev *dev)
{
	unsigned long flags = 0;
	s32 push, pop, valid;
	u32 y, u, v;
	int d, due, healed = 0;

	/* Clearing the counters makes the pacing start from a fresh period when the display comes
	   back. */
	if (!READ_ONCE(dev->disp_on)) {
		spin_lock_irqsave(&dev->queue_push_lock, flags);
		dev->vsync_tick = 0;
		dev->shown_cnt = 0;
		spin_unlock_irqrestore(&dev->queue_push_lock, flags);
		return 0;
	}
	qm_mux_count(&dev->mux_vsync);
	vsync_wait(dev);

	spin_lock_irqsave(&dev->queue_push_lock, flags);
	dev->vsync_tick++;
	if (dev->vsync_tick >= MUX_VSYNC_PERIOD) {
		dev->vsync_tick = 0;
		dev->shown_cnt = 0;
		if (!READ_ONCE(dev->dec_mode))
			healed = period_end_check_locked(dev);
	}
	/* The rate comes from user space: keep the product from overflowing. */
	due = (s64)READ_ONCE(dev->mux_fps) * dev->vsync_tick > (s64)MUX_VSYNC_PERIOD * dev->shown_cnt;
	if (due)
		dev->shown_cnt++;
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
	/* The pause has to be outside the spinlock, since msleep may not be called under it. */
	if (healed) {
		msleep(100);
		qm_mux_set_disp_on(dev, 1);
	}
	if (!due)
		return 1;

	if (READ_ONCE(dev->lcd.onoff)) {
		d = dev->lcd.disp;
	} else if (READ_ONCE(dev->cvbs.onoff)) {
		d = dev->cvbs.disp;
	} else {
		/* With no output on, waiting pictures are thrown away so that stale ones do not appear
		   when an output is switched on. */
		vsync_wait(dev);
		spin_lock_irqsave(&dev->queue_push_lock, flags);
		dev->vsync_tick = 0;
		dev->shown_cnt = 0;
		qm_mux_ring_reset_locked(dev);
		spin_unlock_irqrestore(&dev->queue_push_lock, flags);
		return 1;
	}

	spin_lock_irqsave(&dev->queue_push_lock, flags);
	/* Nothing to show: the layer registers are left alone, so the previous address stays
	   programmed. */
	if (dev->mux_disp_out.valid <= 0) {
		spin_unlock_irqrestore(&dev->queue_push_lock, flags);
		set_nocapture();
		return 1;
	}
	pop = dev->mux_disp_out.pop;
	y = dev->mux_disp_out.addr[pop][0];
	u = dev->mux_disp_out.addr[pop][1];
	v = dev->mux_disp_out.addr[pop][2];
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);

	/* The registers are written without the lock, but the slot is popped only afterwards. Until
	   then it still counts as occupied, so the compositor does not reuse it before the layer has
	   its address. */
	VIOC_RDMA_SetImageBase(MUX_VIDEO_LAYER(d), y, u, v);
	VIOC_RDMA_SetImageEnable(MUX_VIDEO_LAYER(d));
	VIOC_WMIX_SetUpdate(MUX_MIXER(d));

	spin_lock_irqsave(&dev->queue_push_lock, flags);
	dev->mux_disp_out.pop = (dev->mux_disp_out.pop + 1) % MUX_OUT_BUFS;
	WRITE_ONCE(dev->mux_disp_out.valid, dev->mux_disp_out.valid - 1);
	valid = dev->mux_disp_out.valid;
	push = dev->mux_disp_out.push;
	pop = dev->mux_disp_out.pop;
	/* The compositor stops at three waiting pictures, so a count above five is treated as corrupt
	   and the ring is emptied. The values printed below were saved before the reset. */
	if (valid > 5)
		qm_mux_ring_reset_locked(dev);
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
	if (valid > 5) {
		printk(KERN_ERR "**************************************************************\n");
		printk(KERN_ERR "mux_disp_out.push = %d\n", push);
		printk(KERN_ERR "mux_disp_out.pop = %d\n", pop);
		printk(KERN_ERR "mux_disp_out.valid = %d\n", valid);
		printk(KERN_ERR "**************************************************************\n");
	}
	/* A slot has just become free, which may be what the compositor is waiting for. */
	qm_mux_kick(dev);
	return 1;
}

int qm_mux_thread(void *arg)
{
	struct qm_mux_dev *dev = arg;

	while (!kthread_should_stop())
		if (!qm_mux_output_round(dev))
			wait_event_interruptible_timeout(dev->disp_wait,
							 READ_ONCE(dev->disp_on) || kthread_should_stop(),
							 MUX_IDLE_WAIT);
	return 0;
}

void qm_mux_cvbs_gui_setup(struct qm_mux_dev *dev)
{
	void *mix = MUX_MIXER(dev->cvbs.disp);
	void *layer = dev->cvbs.disp ? VIOC_RDMA05 : VIOC_RDMA01;

	if (dev->lcd.disp == 0) {
		VIOC_RDMA_SetImageDisable(VIOC_RDMA02);
		VIOC_RDMA_SetImageEnable(VIOC_RDMA05);
	}
	VIOC_WMIX_SetPosition(mix, 1, 0, 1);
	/* Pixels of colour (255, 0, 255) in the GUI layer are keyed. The masks 248, 252 and 248 keep
	   the upper 5, 6 and 5 bits, which is the precision of RGB565. */
	VIOC_WMIX_SetChromaKey(mix, 1, 1, 255, 0, 255, 248, 252, 248);
	VIOC_RDMA_SetImageFormat(layer, RDMA_FMT_RGB565);
	VIOC_RDMA_SetImageOffset(layer, RDMA_FMT_RGB565, dev->cvbs.width);
	VIOC_RDMA_SetImageY2REnable(layer, 0);
	VIOC_RDMA_SetImageSize(layer, dev->cvbs.width, dev->cvbs.height);
	/* RGB565 has a single plane, so the same address is given three times. */
	VIOC_RDMA_SetImageBase(layer, dev->fb_video_pbuf[0], dev->fb_video_pbuf[0], dev->fb_video_pbuf[0]);
	VIOC_RDMA_SetImageEnable(layer);
	VIOC_WMIX_SetUpdate(mix);
	VIOC_RDMA_SetImageDisable(VIOC_RDMA00);
	VIOC_RDMA_SetImageDisable(VIOC_RDMA01);
	VIOC_RDMA_SetImageDisable(VIOC_RDMA02);
	VIOC_DISP_TurnOff(VIOC_DISP0);
}

/* The rear camera's frames of the period just ended, or -1 when the rear
 * camera is not part of the picture on screen. */
static int rear_frames(struct qm_mux_dev *dev)
{
	int m = READ_ONCE(dev->mux_disp.ch[0]);

	if (!READ_ONCE(dev->disp_on))
		return -1;
	if (m == 3)
		return READ_ONCE(dev->mux_cnt[0]);
	/* As the second picture, channel 3 is considered only beside main channel 2, and its frames
	   are then counted in mux_cnt[1] instead of mux_cnt[0]. */
	if (m == 2 && READ_ONCE(dev->mux_disp.mode) == MUX_MODE_PIP && READ_ONCE(dev->mux_disp.ch[1]) == 3)
		return READ_ONCE(dev->mux_cnt[1]);
	return -1;
}

void qm_mux_timer_tick(struct qm_mux_dev *dev)
{
	int rear;

	MUX_DBG("MUX : CH(%d) C[%2d][%2d], P[%2d][%2d], V[%2d] M[%2d][%2d]\n", READ_ONCE(dev->mux_disp.ch[0]),
		READ_ONCE(dev->mux_cnt[0]), READ_ONCE(dev->mux_cnt[1]), READ_ONCE(dev->mux_pop[0]), READ_ONCE(dev->mux_pop[1]),
		READ_ONCE(dev->mux_vsync), READ_ONCE(dev->md_cnt[2]), READ_ONCE(dev->md_cnt[3]));
	rear = rear_frames(dev);
	/* Only a count of exactly 0 is silence; -1, not on screen, resets the run just as arriving
	   frames do. Four silent ticks raise rcam_silent to 4, and the fifth calls set_rcam_remove and
	   starts over. */
	if (rear != 0) {
		dev->rcam_silent = 0;
	} else if (dev->rcam_silent <= 3) {
		dev->rcam_silent++;
	} else {
		set_rcam_remove();
		dev->rcam_silent = 0;
	}
	/* Cleared after the log line and rear_frames have read them, so each tick sees the counts of
	   one period only. */
	WRITE_ONCE(dev->mux_vsync, 0);
	WRITE_ONCE(dev->mux_cnt[0], 0);
	WRITE_ONCE(dev->mux_cnt[1], 0);
	WRITE_ONCE(dev->mux_pop[0], 0);
	WRITE_ONCE(dev->mux_pop[1], 0);
	WRITE_ONCE(dev->md_cnt[2], 0);
	WRITE_ONCE(dev->md_cnt[3], 0);
}

static QM_TIMER_FN(mux_timer_fn)
{
	struct qm_mux_dev *dev = QM_TIMER_DEV(struct qm_mux_dev, mux_timer);

	qm_mux_timer_tick(dev);
	if (!READ_ONCE(dev->mux_timer_stopping))
		mod_timer(&dev->mux_timer, jiffies + MUX_TIMER_PERIOD);
}

void qm_mux_timer_start(struct qm_mux_dev *dev)
{
	/* Cleared before arming, otherwise a timer started after a stop would fire once and not rearm. */
	dev->mux_timer_stopping = 0;
	dev->rcam_silent = 0;
	QM_TIMER_INIT(&dev->mux_timer, mux_timer_fn, dev);
	mod_timer(&dev->mux_timer, jiffies + MUX_TIMER_PERIOD);
}

void qm_mux_timer_stop(struct qm_mux_dev *dev)
{
	/* The flag must be set before del_timer_sync, so that a callback already running does not arm
	   the timer again. */
	WRITE_ONCE(dev->mux_timer_stopping, 1);
	del_timer_sync(&dev->mux_timer);
}
