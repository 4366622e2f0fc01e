/* Frame intake: the capture, decoder and JPEG-capture hooks and the input queue. */
#include "qm_mux.h"

struct mux_frame mux_queue[MUX_CHANNELS][MUX_QUEUE_SLOTS];
struct mux_frame mux_cur_frame[MUX_CHANNELS];
struct mux_frame mux_jpeg_frame[MUX_CHANNELS];
s32 mux_queueing_push, mux_queueing_pop, mux_queueing_valid, queue_ch_mask;
s32 mux_cnt[2];

/* Caller holds queue_push_lock. */
void mux_queue_reset_locked(void)
{
	queue_ch_mask = 0;
	mux_queueing_push = 0;
	mux_queueing_pop = 0;
	WRITE_ONCE(mux_queueing_valid, 0);
}

/* Caller holds queue_push_lock. */
void mux_ring_reset_locked(void)
{
	mux_disp_out.push = 0;
	mux_disp_out.pop = 0;
	WRITE_ONCE(mux_disp_out.valid, 0);
}

void mux_pipeline_reset(void)
{
	unsigned long flags = 0;

	spin_lock_irqsave(&queue_push_lock, flags);
	vsync_tick = 0;
	shown_cnt = 0;
	mux_ring_reset_locked();
	mux_queue_reset_locked();
	spin_unlock_irqrestore(&queue_push_lock, flags);
}

/* Debug counters: a lost increment is harmless, a torn word is not. */
void mux_count(s32 *c)
{
	WRITE_ONCE(*c, READ_ONCE(*c) + 1);
}

int mux_push_queue(struct mux_frame *frame)
{
	unsigned long flags = 0;
	int ch, main_ch, sub_ch, committed = 0, waited;

	if (!frame)
		return -EINVAL;
	ch = frame->ch;
	if (ch < 0 || ch >= MUX_CHANNELS)
		return -EINVAL;
	if (!READ_ONCE(disp_on))
		return 0;
	main_ch = READ_ONCE(mux_disp.ch[0]);
	sub_ch = READ_ONCE(mux_disp.ch[1]);
	if (ch != main_ch && ch != sub_ch)
		return 0;

	/* The slot is written under the lock: a reset may have moved the push
	 * index onto the slot the consumer is reading. */
	spin_lock_irqsave(&queue_push_lock, flags);
	memcpy(&mux_queue[ch][mux_queueing_push], frame, sizeof *frame);
	queue_ch_mask |= 1 << ch;
	spin_unlock_irqrestore(&queue_push_lock, flags);

	mux_motion_offer(ch, frame->motion_img);

	spin_lock_irqsave(&queue_push_lock, flags);
	if (mux_queueing_valid > 1) {
		mux_queueing_pop = (mux_queueing_pop + 1) % MUX_QUEUE_SLOTS;
		WRITE_ONCE(mux_queueing_valid, mux_queueing_valid - 1);
		queue_ch_mask = 0;
	} else if (queue_ch_mask & (1 << main_ch)) {
		WRITE_ONCE(mux_queueing_valid, mux_queueing_valid + 1);
		queue_ch_mask = 0;
		mux_queueing_push = (mux_queueing_push + 1) % MUX_QUEUE_SLOTS;
		committed = 1;
	}
	spin_unlock_irqrestore(&queue_push_lock, flags);

	/* Hold the decoder back instead of losing its frames, but never for
	 * long: a stalled consumer or a display switched off must not wedge
	 * the decoder driver. */
	if (committed && READ_ONCE(dec_mode)) {
		for (waited = 0; READ_ONCE(mux_queueing_valid) > 1 && waited < MUX_DEC_THROTTLE_MS; waited++) {
			if (!READ_ONCE(disp_on))
				break;
			msleep(1);
		}
	}

	if (ch == main_ch)
		mux_count(&mux_cnt[0]);
	if (ch == sub_ch)
		mux_count(&mux_cnt[1]);
	return 0;
}

int jpg_push_queue(struct mux_frame *frame)
{
	unsigned long flags = 0;
	int ch;

	if (!frame)
		return -EINVAL;
	ch = frame->ch;
	if (ch < 0 || ch >= MUX_CHANNELS)
		return -EINVAL;
	spin_lock_irqsave(&queue_push_lock, flags);
	memcpy(&mux_jpeg_frame[ch], frame, sizeof *frame);
	WRITE_ONCE(jpeg_snap_req, jpeg_snap_req | (1 << ch));
	spin_unlock_irqrestore(&queue_push_lock, flags);
	return 0;
}

static void mux_queue_advance(void)
{
	unsigned long flags = 0;
	int underflow = 0;

	spin_lock_irqsave(&queue_push_lock, flags);
	mux_queueing_pop = (mux_queueing_pop + 1) % MUX_QUEUE_SLOTS;
	if (mux_queueing_valid == 0)
		underflow = 1;
	else
		WRITE_ONCE(mux_queueing_valid, mux_queueing_valid - 1);
	spin_unlock_irqrestore(&queue_push_lock, flags);
	if (underflow)
		printk(KERN_ERR "MUX Queueing Error!!!!!!!!!!!\n");
}

static void mux_queue_check_overrun(void)
{
	unsigned long flags = 0;
	s32 push, pop, valid;

	spin_lock_irqsave(&queue_push_lock, flags);
	push = mux_queueing_push;
	pop = mux_queueing_pop;
	valid = mux_queueing_valid;
	if (valid > 5) {
		mux_queueing_push = 0;
		mux_queueing_pop = 0;
		WRITE_ONCE(mux_queueing_valid, 0);
	}
	spin_unlock_irqrestore(&queue_push_lock, flags);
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
void mux_consume_one(void)
{
	int main_ch = READ_ONCE(mux_disp.ch[0]);
	int sub_ch = READ_ONCE(mux_disp.ch[1]);
	int pip = READ_ONCE(mux_disp.mode) == MUX_MODE_PIP;
	struct mux_frame m, s;
	unsigned long flags = 0;
	int have_m, have_s = 0;
	s32 mask, push, pop, valid;

	spin_lock_irqsave(&queue_push_lock, flags);
	pop = mux_queueing_pop;
	have_m = take_slot(&m, &mux_queue[main_ch][pop]);
	/* Layout modes other than PIP are shown as FULL. */
	if (pip)
		have_s = take_slot(&s, &mux_queue[sub_ch][pop]);
	/* A refused live snapshot is tried again on the channel's next frame. */
	if (have_m)
		live_snap_refused &= ~(1 << main_ch);
	if (have_s)
		live_snap_refused &= ~(1 << sub_ch);
	spin_unlock_irqrestore(&queue_push_lock, flags);

	if (!pip) {
		if (!have_m) {
			msleep(2);
			mux_queue_advance();
			MUX_DBG("MUX-DEBUG : MUX Error Capture Null!!!!\n");
			mux_queue_check_overrun();
			return;
		}
		mux_cur_frame[main_ch] = m;
		if (main_ch == 2 && READ_ONCE(disp_on))
			mux_lane_copy(&mux_cur_frame[2]);
		mux_compose(&mux_cur_frame[main_ch], NULL);
		mux_queue_advance();
	} else {
		if (!have_m && !have_s) {
			msleep(2);
			mux_queue_advance();
			printk(KERN_ERR "MUX Error Capture Null!!!!\n");
			mux_queue_check_overrun();
			return;
		}
		if (have_m)
			mux_cur_frame[main_ch] = m;
		if (have_s)
			mux_cur_frame[sub_ch] = s;
		if (mux_cur_frame[main_ch].y) {
			mux_compose(&mux_cur_frame[main_ch],
				    mux_cur_frame[sub_ch].y ? &mux_cur_frame[sub_ch] : NULL);
		} else {
			spin_lock_irqsave(&queue_push_lock, flags);
			mask = queue_ch_mask;
			push = mux_queueing_push;
			pop = mux_queueing_pop;
			valid = mux_queueing_valid;
			spin_unlock_irqrestore(&queue_push_lock, flags);
			printk(KERN_ERR "X POP CH%d(%02X) : I%d, P%d, V%d\n", 0, mask, push, pop, valid);
		}
		if (main_ch == 2 && mux_cur_frame[2].y && READ_ONCE(disp_on))
			mux_lane_copy(&mux_cur_frame[2]);
		mux_queue_advance();
	}
	mux_queue_check_overrun();
}

void mux_hooks_install(void)
{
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

void mux_hooks_remove(void)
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
