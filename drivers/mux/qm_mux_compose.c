/* Composition into the output ring, snapshot and lane copies, GUI blit. */
#include "qm_mux.h"

/* Engine command by flip mode (mux_flip_mode & 3). Entry 0 is a filler, since qm_mux_compose skips
   the flip pass for mode 0. */
static const u32 flip_ops[4] = { 0, 2, 3, 4 };
/* Commands 5 and 7 exchange width and height; g2d_yuv and qm_mux_gui_blit test for these two
   numbers, so a change here must be followed there. */
static const u32 rotate_ops[4] = { 0, 5, 6, 7 };
static const u32 gui_rotate_ops[4] = { 0, 5, 6, 7 };

/* Callers hold compose_lock, which keeps requests on the one shared scaler file object from
   overlapping. Fails with -ENODEV until the engine files have been opened. */
int qm_mux_scaler(struct qm_mux_dev *dev, struct mux_scaler_req *req)
{
	if (!dev->handles_open)
		return -ENODEV;
	((u8 *)req)[93] = 0;
	return (int)tcc_scaler_ioctl(&dev->scaler_filp, SCALER_CMD_KERNEL, (unsigned long)req);
}

int qm_mux_g2d(struct qm_mux_dev *dev, struct mux_g2d_req *req)
{
	if (!dev->handles_open)
		return -ENODEV;
	return (int)tcc_grp_ioctl(&dev->g2d_filp, G2D_CMD_OP, (unsigned long)req);
}

/* The LCD wins when both outputs are on. With neither on it returns 0 and leaves *w and *h unset,
   so the result must be tested before they are used. */
int qm_mux_output_size(struct qm_mux_dev *dev, s32 *w, s32 *h)
{
	if (READ_ONCE(dev->lcd.onoff)) {
		*w = dev->lcd.width;
		*h = dev->lcd.heigth;
		return 1;
	}
	if (READ_ONCE(dev->cvbs.onoff)) {
		*w = dev->cvbs.width;
		*h = dev->cvbs.height;
		return 1;
	}
	return 0;
}

/* Clips (x, y, w, h) to a lim_w x lim_h picture in place. Returns 0 when no
 * window is left (origin outside, or nothing to scale). */
static int clip_window(u16 *x, u16 *y, u16 *w, u16 *h, s32 lim_w, s32 lim_h)
{
	if (*x >= lim_w || *y >= lim_h)
		return 0;
	/* The sum is computed as int, so two u16 values cannot wrap. With lim_w 1920, x 1800 and w 200
	   give 2000, and w shrinks to 120. */
	if (*x + *w > lim_w)
		*w = lim_w - *x;
	if (*y + *h > lim_h)
		*h = lim_h - *y;
	return *w && *h;
}

/* Plane addresses of a contiguous 4:2:0 picture: luma, then two quarter-size chroma planes. For
   1920x1080, U starts at base + 2073600 and V at base + 2592000, and the picture takes 3110400
   bytes in all. */
static void planes(u32 base, s32 w, s32 h, u32 *p)
{
	p[0] = base;
	p[1] = base + (u32)(w * h);
	p[2] = base + (u32)(w * h) + (u32)(w * h) / 4;
}

/* The last four arguments are edges, not a size: rt and b lie one past the last column and row, so
   a whole picture is 0, 0, width, height. */
static void scaler_set_src(struct mux_scaler_req *r, const struct mux_frame *f, u32 l, u32 t, u32 rt, u32 b)
{
	r->src_y = f->y;
	r->src_u = f->u;
	r->src_v = f->v;
	r->src_fmt = FMT_YUV420;
	r->src_w = f->width;
	r->src_h = f->height;
	r->src_left = l;
	r->src_top = t;
	r->src_right = rt;
	r->src_bottom = b;
}

/* w and h describe the whole target picture and fix its plane addresses; the edges only choose the
   window written inside it. This lets qm_mux_compose place a second picture over the first in the
   same buffer. */
static void scaler_set_dst(struct mux_scaler_req *r, u32 base, s32 w, s32 h, u32 l, u32 t, u32 rt, u32 b)
{
	u32 p[3];

	planes(base, w, h, p);
	r->dst_y = p[0];
	r->dst_u = p[1];
	r->dst_v = p[2];
	r->dst_fmt = FMT_YUV420;
	r->dst_w = w;
	r->dst_h = h;
	r->dst_left = l;
	r->dst_top = t;
	r->dst_right = rt;
	r->dst_bottom = b;
}

/* Flip or rotation of a w x h YUV 4:2:0 picture from src to dst. */
static int g2d_yuv(struct qm_mux_dev *dev, u32 src, u32 dst, s32 w, s32 h, u32 op)
{
	struct mux_g2d_req r;
	u32 p[3];

	memset(&r, 0, sizeof r);
	planes(src, w, h, p);
	r.src0 = p[0];
	r.src1 = p[1];
	r.src2 = p[2];
	r.src_fmt = FMT_YUV420;
	r.src_w = w;
	r.src_h = h;
	r.crop_w = w;
	r.crop_h = h;
	planes(dst, w, h, p);
	r.dst0 = p[0];
	r.dst1 = p[1];
	r.dst2 = p[2];
	r.dst_fmt = FMT_YUV420;
	/* A quarter turn exchanges the sides: 1280x720 comes out as 720x1280. The plane addresses
	   above stay valid because they depend only on the product w * h. */
	r.dst_w = (op == 5 || op == 7) ? h : w;
	r.dst_h = (op == 5 || op == 7) ? w : h;
	r.op = op;
	return qm_mux_g2d(dev, &r);
}

static int frame_size_ok(const struct mux_frame *f)
{
	return f->width > 0 && f->height > 0 && f->width <= MUX_FRAME_MAX_W && f->height <= MUX_FRAME_MAX_H;
}

/* Builds one output picture: scale the main frame, flip it, scale the second frame over it,
   rotate, then publish the buffer in the ring. sub_frame may be NULL. The mutex is held throughout
   because the intermediate buffer fb_grp_pbuf is shared, and the spinlock is taken only for the
   ring indices, never across an engine call. */
void qm_mux_compose(struct qm_mux_dev *dev, struct mux_frame *main_frame, struct mux_frame *sub_frame)
{
	struct mux_scaler_req req;
	unsigned long flags = 0;
	s32 W, H, push;
	u32 B, G, work;
	int rotated, flip, full;
	u32 p[3];

	mutex_lock(&dev->compose_lock);
	if (!READ_ONCE(dev->disp_on)) {
		printk(KERN_INFO "mux display off\n");
		goto out;
	}
	if (!qm_mux_output_size(dev, &W, &H)) {
		printk(KERN_INFO "display off\n");
		goto out;
	}
	/* A 4:2:0 picture takes one and a half bytes per pixel, so 1920x1080 needs 3110400 bytes. */
	if (W <= 0 || H <= 0 || (u32)(W * H) + (u32)(W * H) / 2 > MUX_OUT_BUF_SIZE) {
		printk(KERN_ERR "QM_MUX[Err] : output %dx%d does not fit the output buffers\n", W, H);
		goto out;
	}
	/* 1088 is 1080 rounded up to whole 16-line blocks; the eight padding lines would show at the
	   bottom edge. The correction is written to the caller's frame. */
	if (main_frame->height == 1088)
		main_frame->height = 1080;
	if (!main_frame->y || !frame_size_ok(main_frame)) {
		printk(KERN_ERR "QM_MUX[Err] : CH%d frame %dx%d not composed\n", main_frame->ch,
		       main_frame->width, main_frame->height);
		goto out;
	}
	spin_lock_irqsave(&dev->queue_push_lock, flags);
	push = dev->mux_disp_out.push;
	/* One slot stays free because the picture on screen has already been popped and is no longer
	   counted. With MUX_OUT_BUFS - 1 pictures waiting, push stands just behind pop, which is the
	   slot last handed to the display. */
	full = dev->mux_disp_out.valid >= MUX_OUT_BUFS - 1;
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
	/* Never write the buffer the display may be scanning out. */
	if (full) {
		printk(KERN_ERR "QM_MUX[Err] : output ring full\n");
		goto out;
	}

	memset(&req, 0, sizeof req);
	/* Clipping changes the stored zoom window itself, so a window cut for a small frame stays cut
	   for later ones. If nothing of it is left, the whole frame is used. */
	if (dev->mux_zoom.on && clip_window(&dev->mux_zoom.x, &dev->mux_zoom.y, &dev->mux_zoom.w, &dev->mux_zoom.h,
				       main_frame->width, main_frame->height))
		scaler_set_src(&req, main_frame, dev->mux_zoom.x, dev->mux_zoom.y, dev->mux_zoom.x + dev->mux_zoom.w,
			       dev->mux_zoom.y + dev->mux_zoom.h);
	else
		scaler_set_src(&req, main_frame, 0, 0, main_frame->width, main_frame->height);

	B = dev->fb_scaler_pbuf[push];
	G = dev->fb_grp_pbuf;
	rotated = !READ_ONCE(dev->cvbs.onoff) && dev->mux_rotation != 0;
	flip = dev->mux_flip_mode & 3;
	/* Each engine pass moves the picture between B and G, and the last pass must end in B, the
	   ring buffer. Scaling alone writes B; with a flip it goes G, B; with a rotation G, B; with
	   both B, G, B. */
	if (rotated)
		work = flip ? B : G;
	else
		work = flip ? G : B;
	if (dev->mux_full.on && clip_window(&dev->mux_full.x, &dev->mux_full.y, &dev->mux_full.w, &dev->mux_full.h, W, H))
		scaler_set_dst(&req, work, W, H, dev->mux_full.x, dev->mux_full.y, dev->mux_full.x + dev->mux_full.w,
			       dev->mux_full.y + dev->mux_full.h);
	else
		scaler_set_dst(&req, work, W, H, 0, 0, W, H);
	qm_mux_scaler(dev, &req);
	/* The flip comes before the second picture is drawn, so that one is not mirrored. The rotation
	   further down comes after it and turns both. */
	if (flip) {
		u32 to = rotated ? G : B;

		g2d_yuv(dev, work, to, W, H, flip_ops[flip]);
		work = to;
	}
	qm_mux_count(&dev->mux_pop[0]);

	if (sub_frame) {
		/* clip_window needs u16 values, but the sign of the origin is tested on the original
		   fields: cast to u16, -1 would already read as 65535. */
		u16 x = (u16)dev->mux_disp.x, y = (u16)dev->mux_disp.y, w = (u16)dev->mux_disp.w, h = (u16)dev->mux_disp.h;

		if (sub_frame->y && frame_size_ok(sub_frame) && dev->mux_disp.x >= 0 && dev->mux_disp.y >= 0 &&
		    clip_window(&x, &y, &w, &h, W, H)) {
			dev->mux_disp.w = w;
			dev->mux_disp.h = h;
			memset(&req, 0, sizeof req);
			scaler_set_src(&req, sub_frame, 0, 0, sub_frame->width, sub_frame->height);
			/* The target is the finished main picture at its full W x H, so only the window is
			   overwritten. If this pass fails, the main picture is still queued without it. */
			scaler_set_dst(&req, work, W, H, x, y, x + w, y + h);
			if (qm_mux_scaler(dev, &req) < 0)
				printk(KERN_ERR "Error : if(scaler_ioctl((struct file *)&scaler_filp, "
				       "TCC_SCALER_IOCTRL_KERENL, &fbscaler_temp) < 0)\n");
			qm_mux_count(&dev->mux_pop[1]);
		}
	}

	if (rotated)
		g2d_yuv(dev, G, B, W, H, rotate_ops[dev->mux_rotation & 3]);

	planes(B, W, H, p);
	spin_lock_irqsave(&dev->queue_push_lock, flags);
	/* A reset of the ring while the engines worked moved the push index:
	 * this picture belongs to the emptied ring and is dropped. */
	if (dev->mux_disp_out.push == push) {
		dev->mux_disp_out.addr[push][0] = p[0];
		dev->mux_disp_out.addr[push][1] = p[1];
		dev->mux_disp_out.addr[push][2] = p[2];
		dev->mux_disp_out.push = (push + 1) % MUX_OUT_BUFS;
		/* ring_has_room and the wait conditions read valid without the lock, hence WRITE_ONCE even
		   though writers are serialised. */
		WRITE_ONCE(dev->mux_disp_out.valid, dev->mux_disp_out.valid + 1);
	}
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
out:
	mutex_unlock(&dev->compose_lock);
}

/* Copies one frame into its channel's buffer of the mapping. Returns
 * MUX_SNAP_DONE, MUX_SNAP_REFUSED (nothing to copy, or the scaler failed) or
 * MUX_SNAP_WAIT (the recorder has not mapped the buffers yet). */
int qm_mux_snapshot_copy(struct qm_mux_dev *dev, int ch, struct mux_frame *frame)
{
	struct mux_scaler_req req;
	u32 ow, oh, r, b, dst;
	u16 x, y;
	int ok = 0, tried = 0;

	if (ch < 0 || ch >= MUX_CHANNELS)
		return MUX_SNAP_REFUSED;
	/* A zero address means the buffer is not mapped yet. This is tested before anything else about
	   the frame, so the request can stay pending instead of being refused. */
	dst = READ_ONCE(dev->jpeg_buf[ch]);
	if (!dst)
		return MUX_SNAP_WAIT;
	if (frame->height == 1088)
		frame->height = 1080;
	mutex_lock(&dev->compose_lock);
	ow = dev->jpeg_snap_out.w;
	oh = dev->jpeg_snap_out.h;
	x = dev->jpeg_snap_in.x;
	y = dev->jpeg_snap_in.y;
	r = x + dev->jpeg_snap_in.w;
	b = y + dev->jpeg_snap_in.h;
	/* The window is cut to the frame: x 1000 and w 1000 on a 1280-wide frame give r = 1280, so 280
	   columns are copied. A negative width turns into a huge u32 and passes here, but
	   frame_size_ok refuses it below. */
	if (r > (u32)frame->width)
		r = frame->width;
	if (b > (u32)frame->height)
		b = frame->height;
	if (ow > MUX_SNAP_MAX_W || oh > MUX_SNAP_MAX_H) {
		printk(KERN_ERR "JPEG_SNAP_OUT Size Error!!! - (%dx%d)\n", ow, oh);
	} else if (!frame->y || !frame_size_ok(frame) || x >= r || y >= b || !ow || !oh) {
		printk(KERN_ERR "QM_MUX[Err] : CH%d snapshot without picture\n", ch);
	} else {
		memset(&req, 0, sizeof req);
		scaler_set_src(&req, frame, x, y, r, b);
		scaler_set_dst(&req, dst, ow, oh, 0, 0, ow, oh);
		ok = qm_mux_scaler(dev, &req) >= 0;
		tried = 1;
	}
	mutex_unlock(&dev->compose_lock);
	if (!tried)
		return MUX_SNAP_REFUSED;
	if (!ok)
		printk(KERN_ERR "QM_MUX[Err] : CH%d snapshot scaler error\n", ch);
	/* The pause comes after compose_lock is released, so other users of the engines are not held
	   up, only the calling thread. Requests refused before reaching the scaler return without it. */
	msleep(100);
	return ok ? MUX_SNAP_DONE : MUX_SNAP_REFUSED;
}

/* The still of a JPEG-capture slot, taken whole: the capture hook and the
 * still request write the slots from other contexts. */
void qm_mux_jpeg_slot_get(struct qm_mux_dev *dev, int ch, struct mux_frame *out)
{
	unsigned long flags = 0;

	spin_lock_irqsave(&dev->queue_push_lock, flags);
	*out = dev->mux_jpeg_frame[ch];
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
}

/* Keeps the 1080-line correction in the slot, unless a new still came in. */
void qm_mux_jpeg_slot_put_height(struct qm_mux_dev *dev, int ch, const struct mux_frame *f)
{
	unsigned long flags = 0;

	spin_lock_irqsave(&dev->queue_push_lock, flags);
	/* The luma address identifies the still: if it differs from the copy's, the slot has been
	   refilled and keeps its own height. */
	if (dev->mux_jpeg_frame[ch].y == f->y && dev->mux_jpeg_frame[ch].height != f->height)
		dev->mux_jpeg_frame[ch].height = f->height;
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
}

/* Works on a private copy of the slot, because the scaler call sleeps on a mutex and cannot run
   under the spinlock. */
static void snapshot_jpeg(struct qm_mux_dev *dev, int ch)
{
	struct mux_frame f;
	unsigned long flags = 0;
	int r;

	qm_mux_jpeg_slot_get(dev, ch, &f);
	r = qm_mux_snapshot_copy(dev, ch, &f);
	qm_mux_jpeg_slot_put_height(dev, ch, &f);
	/* The request bit stays set, so the still is taken once the buffer is mapped; compose_has_work
	   ignores it until then. */
	if (r == MUX_SNAP_WAIT)
		return;
	spin_lock_irqsave(&dev->queue_push_lock, flags);
	if (r == MUX_SNAP_DONE) {
		/* One bit per channel: channel 2 sets value 4. Setting and clearing are read-modify-write
		   steps on masks shared with other contexts, so they need the lock. */
		WRITE_ONCE(dev->snap_done, dev->snap_done | (1 << ch));
		WRITE_ONCE(dev->live_snap_req, dev->live_snap_req & ~(1 << ch));
	}
	/* A refused still ends its request but is never reported done. */
	WRITE_ONCE(dev->jpeg_snap_req, dev->jpeg_snap_req & ~(1 << ch));
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
}

/* A live snapshot stays requested until a copy is made, so the done query
 * never answers done for a refused copy; a refused channel is tried again
 * with its next frame or the next request. */
static void snapshot_live(struct qm_mux_dev *dev, int ch)
{
	unsigned long flags = 0;
	int r;

	r = qm_mux_snapshot_copy(dev, ch, &dev->mux_cur_frame[ch]);
	if (r == MUX_SNAP_WAIT)
		return;
	spin_lock_irqsave(&dev->queue_push_lock, flags);
	if (r == MUX_SNAP_DONE) {
		WRITE_ONCE(dev->snap_done, dev->snap_done | (1 << ch));
		WRITE_ONCE(dev->jpeg_snap_req, dev->jpeg_snap_req & ~(1 << ch));
		WRITE_ONCE(dev->live_snap_req, dev->live_snap_req & ~(1 << ch));
	} else {
		/* Marks the channel so that compose_has_work stops counting it. Without the mark the
		   compositor would find work at once and retry the same frame in a tight loop. */
		WRITE_ONCE(dev->live_snap_refused, dev->live_snap_refused | (1 << ch));
	}
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
}

void qm_mux_lane_copy(struct qm_mux_dev *dev, struct mux_frame *frame)
{
	struct mux_scaler_req req;
	s32 w = frame->width, h = frame->height;
	u32 dst = READ_ONCE(dev->jpeg_buf[0]);

	/* algo_image_ready is a one-picture handshake: while it is 1 the previous picture has not been
	   released, and new frames are skipped rather than overwriting it. The target is channel 0's
	   snapshot buffer. */
	if (READ_ONCE(dev->algo_image_ready) == 1 || !dst || !frame->y)
		return;
	if (w <= 0 || h <= 0 || (u32)(w * h) + (u32)(w * h) / 2 > MUX_JPEG_BUF_SIZE)
		return;
	memset(&req, 0, sizeof req);
	scaler_set_src(&req, frame, 0, 0, w, h);
	scaler_set_dst(&req, dst, w, h, 0, 0, w, h);
	mutex_lock(&dev->compose_lock);
	/* The flag is raised only after the scaler reports success, so a failed copy is not offered
	   and the next frame tries again. */
	if (qm_mux_scaler(dev, &req) < 0)
		printk(KERN_ERR "ALGORITHUM: scaler_ioctl ERROR\n");
	else
		WRITE_ONCE(dev->algo_image_ready, 1);
	mutex_unlock(&dev->compose_lock);
}

void qm_mux_gui_blit(struct qm_mux_dev *dev, struct mux_rect rc)
{
	struct mux_g2d_req r;
	u32 W, H, op, dst;
	int whole;

	mutex_lock(&dev->compose_lock);
	W = dev->lcd.width;
	H = dev->lcd.heigth;
	/* An update of more than a third of the screen is widened to the full screen, which allows a
	   page change. On an 800x480 panel the limit is 128000 pixels: 400x320 stays partial, 400x321
	   becomes whole. The cast keeps the u16 product from overflowing int. */
	if ((u32)rc.w * rc.h > (W * H) / 3) {
		rc.x = 0;
		rc.y = 0;
		rc.w = W;
		rc.h = H;
	}
	whole = rc.x == 0 && rc.y == 0 && rc.w == W && rc.h == H;
	op = (dev->mux_rotation >= 1 && dev->mux_rotation <= 3) ? gui_rotate_ops[dev->mux_rotation] : 0;

	memset(&r, 0, sizeof r);
	/* Buffer 2 is the source picture; buffers 0 and 1 are the two pages that are shown. */
	r.src0 = dev->fb_video_pbuf[2];
	r.src_fmt = FMT_RGB565;
	r.src_w = W;
	r.src_h = H;
	r.crop_x = rc.x;
	r.crop_y = rc.y;
	r.crop_w = rc.w;
	r.crop_h = rc.h;
	r.dst_fmt = FMT_RGB565;
	r.op = op;
	/* The rectangle's origin must turn with the picture. On 800x480, a 200x40 area at (100, 50)
	   lands at (50, 500) for command 7 and at (390, 100) for command 5. */
	if (op == 5 || op == 7) {
		r.dst_w = H;
		r.dst_h = W;
		if (op == 7) {
			r.dst_x = rc.y;
			r.dst_y = W - rc.w - rc.x;
		} else {
			r.dst_x = H - rc.h - rc.y;
			r.dst_y = rc.x;
		}
	} else {
		r.dst_w = W;
		r.dst_h = H;
		r.dst_x = rc.x;
		r.dst_y = rc.y;
	}
	/* A whole update is drawn into the other page, out of sight. A partial one goes into the
	   current page, since the other does not hold the rest of the picture. */
	if (whole)
		dev->gui_page = 1 - dev->gui_page;
	dst = dev->fb_video_pbuf[dev->gui_page];
	r.dst0 = dst;
	r.dst1 = dst;
	r.dst2 = dst;
	qm_mux_g2d(dev, &r);
	mutex_unlock(&dev->compose_lock);
	/* The layer is pointed at the new page only after the blit call has returned. A partial update
	   needs no register change because its page is already the current one. */
	if (whole) {
		VIOC_RDMA_SetImageBase(MUX_GUI_LAYER(dev->lcd.disp), dst, dst, dst);
		VIOC_RDMA_SetImageEnable(MUX_GUI_LAYER(dev->lcd.disp));
	}
}

/* 90-degree turn of a whole 16-bit RGB picture with the engine's own
 * rotation command; kept for GUI set-ups that draw unrotated. */
int qm_mux_gui_rotate90(struct qm_mux_dev *dev, u32 src, u32 dst, u32 w, u32 h)
{
	u32 rec[26];
	int r;

	if (!dev->handles_open)
		return -ENODEV;
	memset(rec, 0, sizeof rec);
	/* The record is filled by word; each index is written as byte offset / 4. */
	rec[4 / 4] = src;
	rec[16 / 4] = FMT_RGB565;
	rec[28 / 4] = w;
	rec[32 / 4] = h;
	rec[44 / 4] = w;
	rec[48 / 4] = h;
	rec[52 / 4] = dst;
	rec[64 / 4] = FMT_RGB565;
	/* Target width and height are exchanged for the quarter turn. */
	rec[76 / 4] = h;
	rec[80 / 4] = w;
	rec[92 / 4] = 5;
	rec[100 / 4] = 255;
	/* Takes compose_lock itself, so it must not be called with that mutex held. */
	mutex_lock(&dev->compose_lock);
	r = (int)tcc_grp_ioctl(&dev->g2d_filp, G2D_CMD_RGB_ROTATE, (unsigned long)rec);
	mutex_unlock(&dev->compose_lock);
	return r;
}

/* Redraws from the last known frames without consuming a queue slot, for a changed layout while no
   new frame arrives. A missing main frame draws nothing; a missing second frame leaves the main
   picture alone. */
static void mux_recompose(struct qm_mux_dev *dev)
{
	int m = READ_ONCE(dev->mux_disp.ch[0]), s = READ_ONCE(dev->mux_disp.ch[1]);

	if (READ_ONCE(dev->mux_disp.mode) != MUX_MODE_PIP) {
		if (dev->mux_cur_frame[m].y)
			qm_mux_compose(dev, &dev->mux_cur_frame[m], NULL);
	} else if (dev->mux_cur_frame[m].y) {
		qm_mux_compose(dev, &dev->mux_cur_frame[m], dev->mux_cur_frame[s].y ? &dev->mux_cur_frame[s] : NULL);
	}
}

void qm_mux_kick(struct qm_mux_dev *dev)
{
	wake_up_interruptible(&dev->compose_wait);
}

/* The output ring is filled two pictures ahead, three in playback. */
static int ring_has_room(struct qm_mux_dev *dev)
{
	/* With the display off there is never room, so queued frames wait and the compositor sleeps. */
	return READ_ONCE(dev->disp_on) &&
	       READ_ONCE(dev->mux_disp_out.valid) < (READ_ONCE(dev->dec_mode) ? 3 : 2);
}

/* What a round of the compositor can make progress on: a snapshot waits
 * for the mapping, a refused live snapshot for the next frame. */
static int compose_has_work(struct qm_mux_dev *dev)
{
	/* Must agree with qm_mux_compose_round. Reporting work the round cannot do makes the thread
	   spin; missing some delays it until the MUX_IDLE_WAIT timeout. */
	s32 snaps, mapped = 0;
	int ch;

	if (READ_ONCE(dev->gui_req))
		return 1;
	snaps = READ_ONCE(dev->jpeg_snap_req) | (READ_ONCE(dev->live_snap_req) & ~READ_ONCE(dev->live_snap_refused));
	for (ch = 0; ch < MUX_CHANNELS; ch++)
		if (READ_ONCE(dev->jpeg_buf[ch]))
			mapped |= 1 << ch;
	if (snaps & mapped)
		return 1;
	/* A refresh counts only with an empty queue, as the round handles it only then. */
	if (READ_ONCE(dev->mux_queueing_valid) == 0)
		return READ_ONCE(dev->disp_refresh) != 0;
	return ring_has_room(dev);
}

/* One round of qm_mux_thread2. Returns 1 when a queue slot was consumed,
 * 0 when there was nothing (more) to do. */
int qm_mux_compose_round(struct qm_mux_dev *dev)
{
	unsigned long flags = 0;
	struct mux_rect r;
	s32 jpeg, live;
	u8 refresh;
	int ch;

	if (READ_ONCE(dev->gui_req)) {
		spin_lock_irqsave(&dev->queue_push_lock, flags);
		r = dev->gui_rect;
		spin_unlock_irqrestore(&dev->queue_push_lock, flags);
		qm_mux_gui_blit(dev, r);
		WRITE_ONCE(dev->gui_req, 0);
	}
	jpeg = READ_ONCE(dev->jpeg_snap_req);
	for (ch = 0; ch < MUX_CHANNELS; ch++)
		if (jpeg & (1 << ch))
			snapshot_jpeg(dev, ch);
	/* Read after the stills are done, because a successful still also clears its channel's live
	   request and a second copy would be wasted. */
	spin_lock_irqsave(&dev->queue_push_lock, flags);
	live = dev->live_snap_req & ~dev->live_snap_refused;
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
	for (ch = 0; ch < MUX_CHANNELS; ch++)
		if (live & (1 << ch))
			snapshot_live(dev, ch);
	if (READ_ONCE(dev->mux_queueing_valid) == 0) {
		spin_lock_irqsave(&dev->queue_push_lock, flags);
		refresh = dev->disp_refresh;
		/* Cleared before the redraw and under the lock, so a refresh requested while the engines
		   work is kept for the next round. */
		WRITE_ONCE(dev->disp_refresh, 0);
		spin_unlock_irqrestore(&dev->queue_push_lock, flags);
		if (refresh)
			mux_recompose(dev);
		return 0;
	}
	if (!ring_has_room(dev))
		return 0;
	qm_mux_consume_one(dev);
	return 1;
}

int qm_mux_thread2(void *arg)
{
	struct qm_mux_dev *dev = arg;

	MUX_DBG("MUX-DEBUG : Display Image Process & Queueing Loop - START!!\n");
	/* Rounds repeat without sleeping as long as they consume slots. The timed wait bounds the
	   delay if a wake-up is missed. */
	while (!kthread_should_stop())
		if (!qm_mux_compose_round(dev))
			wait_event_interruptible_timeout(dev->compose_wait,
							 compose_has_work(dev) || kthread_should_stop(),
							 MUX_IDLE_WAIT);
	return 0;
}
