/* Frame intake: the capture, decoder and JPEG-capture hooks and the input queue. */
#include "qm_mux.h"

/* The device the platform's hooks deliver to. */
static struct qm_mux_dev *hook_dev;

/* Caller holds queue_push_lock. */
void qm_mux_queue_reset_locked(struct qm_mux_dev *dev)
{
	dev->queue_ch_mask = 0;
	dev->mux_queueing_push = 0;
	dev->mux_queueing_pop = 0;
	WRITE_ONCE(dev->mux_queueing_valid, 0);
}

/* Caller holds queue_push_lock. */
void qm_mux_ring_reset_locked(struct qm_mux_dev *dev)
{
	dev->mux_disp_out.push = 0;
	dev->mux_disp_out.pop = 0;
	WRITE_ONCE(dev->mux_disp_out.valid, 0);
}

void qm_mux_pipeline_reset(struct qm_mux_dev *dev)
{
	unsigned long flags = 0;

	spin_lock_irqsave(&dev->queue_push_lock, flags);
	dev->vsync_tick = 0;
	dev->shown_cnt = 0;
	qm_mux_ring_reset_locked(dev);
	qm_mux_queue_reset_locked(dev);
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
}

/* Debug counters: a lost increment is harmless, a torn word is not. */
void qm_mux_count(s32 *c)
{
	WRITE_ONCE(*c, READ_ONCE(*c) + 1);
}

static int mux_push_queue(struct mux_frame *frame)
{
	struct qm_mux_dev *dev = hook_dev;
	unsigned long flags = 0;
	int ch, main_ch, sub_ch, committed = 0, waited;

	if (!frame)
		return -EINVAL;
	ch = frame->ch;
	if (ch < 0 || ch >= MUX_CHANNELS)
		return -EINVAL;
	if (!READ_ONCE(dev->disp_on))
		return 0;
	main_ch = READ_ONCE(dev->mux_disp.ch[0]);
	sub_ch = READ_ONCE(dev->mux_disp.ch[1]);
	if (ch != main_ch && ch != sub_ch)
		return 0;

	/* The slot is written under the lock: a reset may have moved the push
	 * index onto the slot the consumer is reading. */
	spin_lock_irqsave(&dev->queue_push_lock, flags);
	memcpy(&dev->mux_queue[ch][dev->mux_queueing_push], frame, sizeof *frame);
	dev->queue_ch_mask |= 1 << ch;
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);

	qm_mux_motion_offer(dev, ch, frame->motion_img);

	spin_lock_irqsave(&dev->queue_push_lock, flags);
	if (dev->mux_queueing_valid > 1) {
		dev->mux_queueing_pop = (dev->mux_queueing_pop + 1) % MUX_QUEUE_SLOTS;
		WRITE_ONCE(dev->mux_queueing_valid, dev->mux_queueing_valid - 1);
		dev->queue_ch_mask = 0;
	} else if (dev->queue_ch_mask & (1 << main_ch)) {
		WRITE_ONCE(dev->mux_queueing_valid, dev->mux_queueing_valid + 1);
		dev->queue_ch_mask = 0;
		dev->mux_queueing_push = (dev->mux_queueing_push + 1) % MUX_QUEUE_SLOTS;
		committed = 1;
	}
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
	if (committed)
		qm_mux_kick(dev);

	/* Hold the decoder back instead of losing its frames, but never for
	 * long: a stalled consumer or a display switched off must not wedge
	 * the decoder driver. */
	if (committed && READ_ONCE(dev->dec_mode)) {
		for (waited = 0; READ_ONCE(dev->mux_queueing_valid) > 1 && waited < MUX_DEC_THROTTLE_MS; waited++) {
			if (!READ_ONCE(dev->disp_on))
				break;
			msleep(1);
		}
	}

	if (ch == main_ch)
		qm_mux_count(&dev->mux_cnt[0]);
	if (ch == sub_ch)
		qm_mux_count(&dev->mux_cnt[1]);
	return 0;
}

static int jpg_push_queue(struct mux_frame *frame)
{
	struct qm_mux_dev *dev = hook_dev;
	unsigned long flags = 0;
	int ch;

	if (!frame)
		return -EINVAL;
	ch = frame->ch;
	if (ch < 0 || ch >= MUX_CHANNELS)
		return -EINVAL;
	spin_lock_irqsave(&dev->queue_push_lock, flags);
	memcpy(&dev->mux_jpeg_frame[ch], frame, sizeof *frame);
	WRITE_ONCE(dev->jpeg_snap_req, dev->jpeg_snap_req | (1 << ch));
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
	qm_mux_kick(dev);
	return 0;
}

static void mux_queue_advance(struct qm_mux_dev *dev)
{
	unsigned long flags = 0;
	int underflow = 0;

	spin_lock_irqsave(&dev->queue_push_lock, flags);
	dev->mux_queueing_pop = (dev->mux_queueing_pop + 1) % MUX_QUEUE_SLOTS;
	if (dev->mux_queueing_valid == 0)
		underflow = 1;
	else
		WRITE_ONCE(dev->mux_queueing_valid, dev->mux_queueing_valid - 1);
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
	if (underflow)
		printk(KERN_ERR "MUX Queueing Error!!!!!!!!!!!\n");
}

static void mux_queue_check_overrun(struct qm_mux_dev *dev)
{
	unsigned long flags = 0;
	s32 push, pop, valid;

	spin_lock_irqsave(&dev->queue_push_lock, flags);
	push = dev->mux_queueing_push;
	pop = dev->mux_queueing_pop;
	valid = dev->mux_queueing_valid;
	if (valid > 5) {
		dev->mux_queueing_push = 0;
		dev->mux_queueing_pop = 0;
		WRITE_ONCE(dev->mux_queueing_valid, 0);
	}
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
	if (valid <= 5)
		return;
	printk(KERN_ERR "##############################################################\n");
	printk(KERN_ERR "mux_queueing_push = %d\n", push);
	printk(KERN_ERR "mux_queueing_pop = %d\n", pop);
	printk(KERN_ERR "mux_queueing_valid = %d\n", valid);
	printk(KERN_ERR "##############################################################\n");
}

/* Copies a committed slot out and clears it, under the lock the hook writes
 * slots with. Returns nonzero when the slot held a frame. */
static int take_slot(struct mux_frame *out, struct mux_frame *slot)
{
	if (!slot->y)
		return 0;
	memcpy(out, slot, sizeof *out);
	memset(slot, 0, sizeof *slot);
	return 1;
}

/* Takes the next committed slot and composes it. Run by qm_mux_thread2. */
void qm_mux_consume_one(struct qm_mux_dev *dev)
{
	int main_ch = READ_ONCE(dev->mux_disp.ch[0]);
	int sub_ch = READ_ONCE(dev->mux_disp.ch[1]);
	int pip = READ_ONCE(dev->mux_disp.mode) == MUX_MODE_PIP;
	struct mux_frame m, s;
	unsigned long flags = 0;
	int have_m, have_s = 0;
	s32 mask, push, pop, valid;

	spin_lock_irqsave(&dev->queue_push_lock, flags);
	pop = dev->mux_queueing_pop;
	have_m = take_slot(&m, &dev->mux_queue[main_ch][pop]);
	/* Layout modes other than PIP are shown as FULL. */
	if (pip)
		have_s = take_slot(&s, &dev->mux_queue[sub_ch][pop]);
	/* A refused live snapshot is tried again on the channel's next frame. */
	if (have_m)
		WRITE_ONCE(dev->live_snap_refused, dev->live_snap_refused & ~(1 << main_ch));
	if (have_s)
		WRITE_ONCE(dev->live_snap_refused, dev->live_snap_refused & ~(1 << sub_ch));
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);

	if (!pip) {
		if (!have_m) {
			msleep(2);
			mux_queue_advance(dev);
			MUX_DBG("MUX-DEBUG : MUX Error Capture Null!!!!\n");
			mux_queue_check_overrun(dev);
			return;
		}
		dev->mux_cur_frame[main_ch] = m;
		if (main_ch == 2 && READ_ONCE(dev->disp_on))
			qm_mux_lane_copy(dev, &dev->mux_cur_frame[2]);
		qm_mux_compose(dev, &dev->mux_cur_frame[main_ch], NULL);
		mux_queue_advance(dev);
	} else {
		if (!have_m && !have_s) {
			msleep(2);
			mux_queue_advance(dev);
			printk(KERN_ERR "MUX Error Capture Null!!!!\n");
			mux_queue_check_overrun(dev);
			return;
		}
		if (have_m)
			dev->mux_cur_frame[main_ch] = m;
		if (have_s)
			dev->mux_cur_frame[sub_ch] = s;
		if (dev->mux_cur_frame[main_ch].y) {
			qm_mux_compose(dev, &dev->mux_cur_frame[main_ch],
				    dev->mux_cur_frame[sub_ch].y ? &dev->mux_cur_frame[sub_ch] : NULL);
		} else {
			spin_lock_irqsave(&dev->queue_push_lock, flags);
			mask = dev->queue_ch_mask;
			push = dev->mux_queueing_push;
			pop = dev->mux_queueing_pop;
			valid = dev->mux_queueing_valid;
			spin_unlock_irqrestore(&dev->queue_push_lock, flags);
			printk(KERN_ERR "X POP CH%d(%02X) : I%d, P%d, V%d\n", 0, mask, push, pop, valid);
		}
		if (main_ch == 2 && dev->mux_cur_frame[2].y && READ_ONCE(dev->disp_on))
			qm_mux_lane_copy(dev, &dev->mux_cur_frame[2]);
		mux_queue_advance(dev);
	}
	mux_queue_check_overrun(dev);
}

void qm_mux_hooks_install(struct qm_mux_dev *dev)
{
	hook_dev = dev;
	fcn_tcc_live_push0 = NULL;
	fcn_tcc_live_push1 = NULL;
	fcn_tcc_live_push2 = mux_push_queue;
	fcn_tcc_live_push3 = mux_push_queue;
	fcn_tcc_dec_push = mux_push_queue;
	fcn_tcc_jpeg_push0 = jpg_push_queue;
	fcn_tcc_jpeg_push1 = jpg_push_queue;
	fcn_tcc_jpeg_push2 = jpg_push_queue;
	fcn_tcc_jpeg_push3 = jpg_push_queue;
}

void qm_mux_hooks_remove(void)
{
	fcn_tcc_live_push0 = NULL;
	fcn_tcc_live_push1 = NULL;
	fcn_tcc_live_push2 = NULL;
	fcn_tcc_live_push3 = NULL;
	fcn_tcc_dec_push = NULL;
	fcn_tcc_jpeg_push0 = NULL;
	fcn_tcc_jpeg_push1 = NULL;
	fcn_tcc_jpeg_push2 = NULL;
	fcn_tcc_jpeg_push3 = NULL;
}
