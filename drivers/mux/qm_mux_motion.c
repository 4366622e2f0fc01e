/* Motion detection per channel on the small luma image of each live frame. */
#include "qm_mux.h"

/* Turns small luma images into per-channel motion results. An offered image is stored as one
   pending channel/address pair; work on a one-thread queue sums sampled pixels per block, compares
   the sums with the previous frame's and periodically with a reference, and stores a result that a
   waiting reader gets as a bit mask. motion_lock covers settings and the pending pair,
   motion_run_lock the sums, counters and thresholds. qm_mux_motion_early must come before
   qm_mux_motion_setup, which uses the locks and settings it prepares. */
static const struct motion_param motion_defaults = {
	.width = 480, .height = 272, .block_w = 32, .block_h = 32, .blocks_x = 15, .blocks_y = 8,
	.frame_div = 0, .ref_period = 15, .skip_x = 2, .skip_y = 2,
	.sensitivity = { 20, 15, 13, 10, 7, 5 },
	.night_level = 16000000, .night_count = 5, .night_percent = 30,
};
static const struct motion_control control_defaults = { 0, 3, 1, 5 };

/* Keeps every later computation inside the tables and the image and free
 * of division by zero. */
int qm_mux_motion_param_valid(const struct motion_param *p)
{
	int i;

	if (p->width <= 0 || p->height <= 0 || p->width > MUX_FRAME_MAX_W || p->height > MUX_FRAME_MAX_H)
		return 0;
	if (p->block_w <= 0 || p->block_h <= 0 || p->blocks_x <= 0 || p->blocks_y <= 0)
		return 0;
	if (p->blocks_x > MUX_MOTION_MAX_BLOCKS || p->blocks_y > MUX_MOTION_MAX_BLOCKS ||
	    p->blocks_x * p->blocks_y > MUX_MOTION_MAX_BLOCKS)
		return 0;
	/* The grid may leave a margin but not pass the edge: the defaults use 15 * 32 = 480 of 480
	   columns and 8 * 32 = 256 of 272 rows. */
	if (p->block_w > p->width || p->block_h > p->height ||
	    p->blocks_x * p->block_w > p->width || p->blocks_y * p->block_h > p->height)
		return 0;
	/* ref_period is a modulo divisor, so it must be at least 1, whereas frame_div may be 0 because
	   motion_detect tests it before dividing. */
	if (p->frame_div < 0 || p->ref_period < 1 || p->skip_x < 0 || p->skip_y < 0 ||
	    p->skip_x >= p->block_w || p->skip_y >= p->block_h)
		return 0;
	for (i = 0; i < MUX_MOTION_LEVELS; i++)
		if (p->sensitivity[i] < 0 || p->sensitivity[i] > 100)
			return 0;
	if (p->night_percent < 0 || p->night_percent > 100 || p->night_count < 0)
		return 0;
	return 1;
}

/* Scales a per-pixel difference to a block sum, allowing for the skipped pixels. With the defaults
   at level 0, px is 255 * 20 / 100 = 51 and the result 51 * 32 * 32 / (3 * 3) = 5802. */
static u32 day_mb_threshold(const struct motion_param *p, u32 px)
{
	return px * (u32)p->block_w * (u32)p->block_h / ((u32)(p->skip_x + 1) * (u32)(p->skip_y + 1));
}

void qm_mux_motion_thresholds(struct qm_mux_dev *dev, int ch)
{
	struct motion_param p;
	struct motion_process *mp = &dev->process[ch];
	unsigned long flags = 0;
	u32 s, spatial;
	int level;

	mutex_lock(&dev->motion_run_lock);
	spin_lock_irqsave(&dev->motion_lock, flags);
	p = dev->PARAM[ch];
	level = dev->MOTION[ch].level;
	spin_unlock_irqrestore(&dev->motion_lock, flags);
	if (level >= MUX_MOTION_LEVELS)
		level = MUX_MOTION_LEVELS - 1;
	s = p.sensitivity[level];

	mp->tm_threshold = 1;
	mp->px_threshold = 255 * s / 100;
	mp->mb_threshold = day_mb_threshold(&p, mp->px_threshold);
	/* For the default 120 blocks and s = 20 this is 24, then 24 / 5 = 4 for 32-pixel blocks;
	   motion needs more than that, so at least five changed blocks. */
	spatial = s * (u32)p.blocks_x * (u32)p.blocks_y / 100;
	if (p.block_w == 16)
		spatial /= 10;
	else if (p.block_w == 32)
		spatial /= 5;
	mp->spatial = spatial;
	mp->night_counter = 0;
	mp->night = 0;
	mutex_unlock(&dev->motion_run_lock);

	printk(KERN_INFO "[MUX] MOTION PARAM[%d] = %d\n", ch, level);
	printk(KERN_INFO "[MUX] px_threshold\t= %d\n", mp->px_threshold);
	printk(KERN_INFO "[MUX] mb_threshold \t= %d\n", mp->mb_threshold);
	printk(KERN_INFO "[MUX] tm_threshold  = %d\n", mp->tm_threshold);
	printk(KERN_INFO "[MUX] spatial       = %d\n", mp->spatial);
}

static void block_sums(const struct motion_param *p, const u8 *img, u16 *out)
{
	int r, c, x, y;

	for (r = 0; r < p->blocks_y; r++)
		for (c = 0; c < p->blocks_x; c++) {
			u16 sum = 0;

			for (y = 0; y < p->block_h; y += p->skip_y + 1) {
				const u8 *line = img + (r * p->block_h + y) * p->width + c * p->block_w;

				for (x = 0; x < p->block_w; x += p->skip_x + 1)
					sum += line[x];
			}
			out[r * p->blocks_x + c] = sum;
		}
}

/* Switches the block threshold between day and night, with a counter as hysteresis. With
   night_count 5 the sixth dark comparison enters night, and six bright ones are then needed to
   bring the counter back to 0 and restore the day value. */
static void dark_scene(struct motion_process *mp, const struct motion_param *p, u32 d)
{
	u32 t = (u32)p->night_level / ((u32)(p->skip_x + 1) * (u32)(p->skip_y + 1));

	if (d < t) {
		if (mp->night)
			return;
		mp->night_counter++;
		if (mp->night_counter > p->night_count) {
			mp->night = 1;
			mp->mb_threshold = day_mb_threshold(p, mp->px_threshold) * (u32)p->night_percent / 100;
		}
	} else {
		if (!mp->night)
			return;
		mp->night_counter--;
		if (mp->night_counter <= 0) {
			mp->night = 0;
			mp->mb_threshold = day_mb_threshold(p, mp->px_threshold);
		}
	}
}

/* Compares cur with base (prev or ref); returns the number of changed blocks. */
static int compare(struct motion_process *mp, const struct motion_param *p, const u16 *base,
		   int night_rule)
{
	int i, n = p->blocks_x * p->blocks_y, changed = 0;
	u32 d = 0;

	for (i = 0; i < n; i++) {
		int diff;

		if (base[i] == mp->cur[i])
			continue;
		d += base[i];
		diff = (int)base[i] - (int)mp->cur[i];
		if (diff < 0)
			diff = -diff;
		if (diff > mp->mb_threshold) {
			changed++;
			mp->flags[i] = 1;
		} else {
			mp->flags[i] = 0;
		}
	}
	mp->changed = changed;
	/* Runs after the loop, so a switched threshold applies from the next comparison on. */
	if (night_rule)
		dark_scene(mp, p, d);
	return changed;
}

static void motion_detect(struct qm_mux_dev *dev, int ch, struct motion_process *mp, const struct motion_param *pp,
			  const struct motion_control *cp, const u8 *img);

/* Copies the settings under the spinlock and releases it before taking the mutex, which may sleep.
   An image that cannot be mapped is dropped. */
void qm_mux_motion_run(struct qm_mux_dev *dev, int ch, u32 img_addr)
{
	struct motion_process *mp;
	struct motion_param p;
	struct motion_control ctl;
	unsigned long flags = 0;
	const u8 *img;

	if (ch < 0 || ch >= MUX_CHANNELS)
		return;
	mp = &dev->process[ch];
	spin_lock_irqsave(&dev->motion_lock, flags);
	p = dev->PARAM[ch];
	ctl = dev->MOTION[ch];
	spin_unlock_irqrestore(&dev->motion_lock, flags);
	img = QM_KVA(img_addr, (unsigned long)p.width * p.height);
	if (!img)
		return;
	mutex_lock(&dev->motion_run_lock);
	motion_detect(dev, ch, mp, &p, &ctl, img);
	mutex_unlock(&dev->motion_run_lock);
}

static void motion_detect(struct qm_mux_dev *dev, int ch, struct motion_process *mp, const struct motion_param *pp,
			  const struct motion_control *cp, const u8 *img)
{
	struct motion_param p = *pp;
	struct motion_control ctl = *cp;
	int result = 0;

	/* Wraps at 180, a multiple of the default ref_period 15, so reference frames stay evenly
	   spaced; a period of 50 would leave a gap of only 30 at the wrap. */
	mp->counter = (mp->counter + 1) % 180;
	if (!dev->init[ch]) {
		block_sums(&p, img, mp->cur);
		memcpy(mp->prev, mp->cur, sizeof mp->prev);
		memcpy(mp->ref, mp->cur, sizeof mp->ref);
		dev->init[ch] = 1;
		return;
	}
	if (p.frame_div && mp->counter % p.frame_div)
		return;
	qm_mux_count(&dev->md_cnt[ch]);
	block_sums(&p, img, mp->cur);

	if (ctl.mode & 1) {
		if (compare(mp, &p, mp->prev, ctl.night & 1) > mp->spatial)
			result = 1;
		memcpy(mp->prev, mp->cur, sizeof mp->prev);
	}
	if ((ctl.mode & 2) && mp->counter % p.ref_period == 0) {
		/* A hit against the previous frame takes precedence and skips the reference comparison,
		   yet the reference is still renewed below. */
		if (result != 1 && compare(mp, &p, mp->ref, ctl.night & 1) > mp->spatial)
			result = 2;
		memcpy(mp->ref, mp->cur, sizeof mp->ref);
	}
	/* Stored even when 0, so a quiet frame clears the channel's earlier detection. */
	WRITE_ONCE(mp->result, result);
	if (result) {
		WRITE_ONCE(dev->motion_reported, 1);
		wake_up_interruptible_all(&dev->wait_mux_motion_detect);
	}
}

/* The front and rear capture hooks replace the pending pair while the work
 * may be reading it: the pair is stored and taken whole, so a channel is
 * never examined with the other channel's image. */
static void motion_work(struct work_struct *w)
{
	struct qm_mux_dev *dev = container_of(w, struct qm_mux_dev, motion_queue);
	unsigned long flags = 0;
	u32 img;
	int ch;

	spin_lock_irqsave(&dev->motion_lock, flags);
	ch = dev->workqueue_ch;
	img = dev->workqueue_img_vbuf;
	spin_unlock_irqrestore(&dev->motion_lock, flags);
	qm_mux_motion_run(dev, ch, img);
}

/* Only the newest pair is kept: work that is already pending picks up the replacement when it
   runs. */
void qm_mux_motion_offer(struct qm_mux_dev *dev, int ch, u32 img)
{
	unsigned long flags = 0;

	if (!img || ch < 0 || ch >= MUX_CHANNELS || !READ_ONCE(dev->motion_workqueue))
		return;
	spin_lock_irqsave(&dev->motion_lock, flags);
	if (!dev->MOTION[ch].enable) {
		spin_unlock_irqrestore(&dev->motion_lock, flags);
		return;
	}
	dev->workqueue_ch = ch;
	dev->workqueue_img_vbuf = img;
	spin_unlock_irqrestore(&dev->motion_lock, flags);
	queue_work(dev->motion_workqueue, &dev->motion_queue);
}

long qm_mux_motion_wait(struct qm_mux_dev *dev)
{
	long mask = 0;

	wait_event_interruptible_timeout(dev->wait_mux_motion_detect, READ_ONCE(dev->motion_reported), MUX_MOTION_WAIT);
	/* Cleared before the results are read, so a detection reported after this point ends the next
	   wait at once. */
	WRITE_ONCE(dev->motion_reported, 0);
	if (READ_ONCE(dev->process[2].result))
		mask |= 1;
	if (READ_ONCE(dev->process[3].result))
		mask |= 2;
	return mask;
}

void qm_mux_motion_early(struct qm_mux_dev *dev)
{
	int ch;

	for (ch = 0; ch < MUX_CHANNELS; ch++) {
		dev->PARAM[ch] = motion_defaults;
		dev->MOTION[ch] = control_defaults;
	}
	memset(dev->process, 0, sizeof dev->process);
	memset(dev->init, 0, sizeof dev->init);
	memset((void *)dev->md_cnt, 0, sizeof dev->md_cnt);
	spin_lock_init(&dev->motion_lock);
	mutex_init(&dev->motion_run_lock);
	init_waitqueue_head(&dev->wait_mux_motion_detect);
	dev->motion_workqueue = NULL;
}

int qm_mux_motion_setup(struct qm_mux_dev *dev)
{
	int ch;

	dev->motion_reported = 0;
	for (ch = 0; ch < MUX_CHANNELS; ch++) {
		qm_mux_motion_thresholds(dev, ch);
		printk(KERN_INFO "[%s:%d] Channel %d : First Frame Check\n", __FILE__, __LINE__, ch);
	}
	INIT_WORK(&dev->motion_queue, motion_work);
	/* Published last, because qm_mux_motion_offer takes a non-NULL pointer as leave to queue
	   motion_queue, which must be initialised by then. */
	WRITE_ONCE(dev->motion_workqueue, create_singlethread_workqueue("mux_motion"));
	return dev->motion_workqueue ? 0 : -ENOMEM;
}

void qm_mux_motion_teardown(struct qm_mux_dev *dev)
{
	struct workqueue_struct *wq = dev->motion_workqueue;

	/* Clearing the pointer first turns later offers away; destroy_workqueue then finishes what is
	   queued before freeing the queue. */
	WRITE_ONCE(dev->motion_workqueue, NULL);
	if (wq)
		destroy_workqueue(wq);
	WRITE_ONCE(dev->motion_reported, 1);
	wake_up_interruptible_all(&dev->wait_mux_motion_detect);
}
