/* qm_mux: device interface, control file, module init and exit. */
#include "qm_mux.h"

/* Panel size used at load. state_defaults overwrites both with 480x272 when output_fits refuses
   them, and mux_setup derives its memory sizes from the result. */
static int lcd_width = 480;
static int lcd_height = 272;
/* Nonzero makes mux_setup call qm_mux_cvbs_gui_setup before it starts the kernel threads. */
static int cvbs_gui;
module_param(lcd_width, int, 0);
module_param(lcd_height, int, 0);
module_param(cvbs_gui, int, 0);

/* One multiplexer per board. */
static struct qm_mux_dev qm_mux_dev0;

/* Registration of the device interface, module-wide. */
static struct class *mux_class;
static struct device *mux_device;
static struct proc_dir_entry *mux_proc;
/* Set only if register_chrdev succeeded, so that qm_mux_exit unregisters nothing it does not own. */
static int chrdev_ok;

static const char proc_usage[] = "usage : echo e(enable)/d(disable) > /proc/mux_message\n";

/* ------------------------------------------------------------ helpers */

static int get_arg(void *dst, unsigned long arg, unsigned long n)
{
	/* copy_from_user returns the number of bytes it could not copy, so a partial copy counts as a
	   failure too. It may fault and sleep, hence the callers use it with no spinlock held. */
	return copy_from_user(dst, (const void __user *)arg, n) ? -EFAULT : 0;
}

static int put_s32(unsigned long arg, s32 v)
{
	return copy_to_user((void __user *)arg, &v, sizeof v) ? -EFAULT : 0;
}

/* Layout pause: composition and output stop while the layout changes. */
static s32 pause_begin(struct qm_mux_dev *dev, const char *line)
{
	/* Read before switching off. The caller passes this value back to qm_mux_set_disp_on when
	   done, so a request made while the display is off leaves it off. */
	s32 saved = READ_ONCE(dev->disp_on);

	qm_mux_set_disp_on(dev, 0);
	if (line)
		MUX_DBG("MUX-DEBUG : %s\n", line);
	/* Sleeps, so callers must be in process context without a spinlock. They also take
	   compose_lock only after this returns. */
	msleep(40);
	return saved;
}

/* Gives the size against which layout origins are checked. When qm_mux_output_size returns 0, the
   configured LCD size stands in, so w and h are set either way. */
static void current_output(struct qm_mux_dev *dev, s32 *w, s32 *h)
{
	if (!qm_mux_output_size(dev, w, h)) {
		*w = dev->lcd.width;
		*h = dev->lcd.heigth;
	}
}

/* Tests the top-left corner only, not the extent. On a 480x272 output 479,271 passes while 480,0
   and -1,0 are refused; any limit on width and height is a separate check. */
static int origin_inside(struct qm_mux_dev *dev, s32 x, s32 y)
{
	s32 w, h;

	current_output(dev, &w, &h);
	return x >= 0 && y >= 0 && x < w && y < h;
}

/* A PIP size no picture can hold is refused: it would overflow the even
 * rounding and the 16-bit scaler window. */
static int pip_size_ok(s32 w, s32 h)
{
	/* Zero is accepted here, unlike in output_fits, which needs a real output size. */
	return w >= 0 && h >= 0 && w <= MUX_FRAME_MAX_W && h <= MUX_FRAME_MAX_H;
}

static int output_fits(s32 w, s32 h)
{
	/* The side limits come first so that the products cannot overflow: at most 1920 * 1088 =
	   2088960 luma bytes, plus half of that for chroma, 3133440 in all. The sum must still fit one
	   output buffer. */
	return w > 0 && h > 0 && w <= 1920 && h <= 1088 &&
	       (u32)(w * h) + (u32)(w * h) / 2 <= MUX_OUT_BUF_SIZE;
}

static int zoom_valid(struct qm_mux_dev *dev, const struct mux_scale_rect *z)
{
	/* Four zero sizes are the request to drop the zoom, which zoom_apply hands to zoom_clear. The
	   origins are then meaningless and are not checked. */
	if (!z->src.w && !z->src.h && !z->dst.w && !z->dst.h)
		return 1;
	return z->src.x < MUX_FRAME_MAX_W && z->src.y < MUX_FRAME_MAX_H && origin_inside(dev, z->dst.x, z->dst.y);
}

/* Layout changes are made under compose_lock, so that no composition
 * sees half of one. */
static void zoom_clear(struct qm_mux_dev *dev)
{
	mutex_lock(&dev->compose_lock);
	/* Clearing the whole structures also resets their "on" flags, so source window and destination
	   window are switched off together. */
	memset(&dev->mux_zoom, 0, sizeof dev->mux_zoom);
	memset(&dev->mux_full, 0, sizeof dev->mux_full);
	mutex_unlock(&dev->compose_lock);
}

/* Expects a rectangle pair that zoom_valid has accepted, and is called between pause_begin and the
   restoring of the display state. */
static void zoom_apply(struct qm_mux_dev *dev, const struct mux_scale_rect *z)
{
	if (!z->src.w && !z->src.h && !z->dst.w && !z->dst.h) {
		/* Must come before the lock below: zoom_clear takes compose_lock itself, and a kernel
		   mutex cannot be taken twice by the same task. */
		zoom_clear(dev);
		return;
	}
	mutex_lock(&dev->compose_lock);
	/* The source goes to mux_zoom and the destination to mux_full. Both change under one hold of
	   the lock, so a new source is never paired with an old destination. */
	dev->mux_zoom.x = z->src.x;
	dev->mux_zoom.y = z->src.y;
	dev->mux_zoom.w = MUX_EVEN(z->src.w);
	dev->mux_zoom.h = MUX_EVEN(z->src.h);
	dev->mux_zoom.on = 1;
	dev->mux_full.x = z->dst.x;
	dev->mux_full.y = z->dst.y;
	dev->mux_full.w = MUX_EVEN(z->dst.w);
	dev->mux_full.h = MUX_EVEN(z->dst.h);
	dev->mux_full.on = 1;
	mutex_unlock(&dev->compose_lock);
}

/* The hooks and the timer read the mode and channels without the lock. */
static void layout_set(struct qm_mux_dev *dev, const struct mux_disp *d)
{
	/* Stores the layout as given. The caller must already have checked the mode, channels and
	   origin and rounded the size to even. */
	mutex_lock(&dev->compose_lock);
	WRITE_ONCE(dev->mux_disp.mode, d->mode);
	WRITE_ONCE(dev->mux_disp.ch[0], d->ch[0]);
	WRITE_ONCE(dev->mux_disp.ch[1], d->ch[1]);
	dev->mux_disp.pad = d->pad;
	dev->mux_disp.x = d->x;
	dev->mux_disp.y = d->y;
	dev->mux_disp.w = d->w;
	dev->mux_disp.h = d->h;
	mutex_unlock(&dev->compose_lock);
}

/* Leaves ch[1] and the PIP rectangle as they are, so a later change back to PIP still finds them. */
static void layout_full_main(struct qm_mux_dev *dev, u8 main_ch)
{
	mutex_lock(&dev->compose_lock);
	WRITE_ONCE(dev->mux_disp.mode, MUX_MODE_FULL);
	WRITE_ONCE(dev->mux_disp.ch[0], main_ch);
	mutex_unlock(&dev->compose_lock);
}

static void refresh_main(struct qm_mux_dev *dev)
{
	unsigned long flags = 0;

	spin_lock_irqsave(&dev->queue_push_lock, flags);
	/* Sets one bit per channel: main channel 2 adds 1 << 2 = 4. The read, the OR and the write
	   need queue_push_lock together, or a bit set or cleared by another holder in between would be
	   lost. */
	WRITE_ONCE(dev->disp_refresh, dev->disp_refresh | (1 << dev->mux_disp.ch[0]));
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
	/* Kicked after the unlock, when the new bit is already visible to whoever wakes up. */
	qm_mux_kick(dev);
}

static void clear_output_buffers(struct qm_mux_dev *dev)
{
	/* The size follows the active output: the LCD if it is on, otherwise CVBS. */
	s32 w = dev->lcd.onoff ? dev->lcd.width : dev->cvbs.width;
	s32 h = dev->lcd.onoff ? dev->lcd.heigth : dev->cvbs.height;
	u32 y = (u32)(w * h), c = y / 2;
	int i;

	if (w <= 0 || h <= 0)
		return;
	/* A size too large for a buffer is cut down to the whole buffer, keeping the 2:1 split between
	   luma and chroma. A 480x272 picture needs 130560 + 65280 bytes. */
	if (y + c > MUX_OUT_BUF_SIZE) {
		y = MUX_OUT_BUF_SIZE * 2 / 3;
		c = MUX_OUT_BUF_SIZE - y;
	}
	/* Not under a composition still writing a buffer. */
	mutex_lock(&dev->compose_lock);
	for (i = 0; i < MUX_OUT_BUFS; i++) {
		/* These are NULL when the reserved memory could not be mapped at load. */
		if (!dev->fb_scaler_vbuf[i])
			continue;
		/* Luma 0 with chroma 128 is black; zero in the chroma part as well would show as green. */
		memset(dev->fb_scaler_vbuf[i], 0, y);
		memset(dev->fb_scaler_vbuf[i] + y, 128, c);
	}
	mutex_unlock(&dev->compose_lock);
}

/* Switches the LCD output on or off. Its flag is dropped first in both cases and raised again only
   when the layer has been fully programmed, so nobody who honours the flag uses a half-configured
   layer. */
static void lcd_path(struct qm_mux_dev *dev, int on)
{
	void *layer = MUX_VIDEO_LAYER(dev->lcd.disp);

	WRITE_ONCE(dev->lcd.onoff, 0);
	if (!on) {
		msleep(50);
		VIOC_RDMA_SetImageDisable(layer);
		VIOC_WMIX_SetUpdate(MUX_MIXER(dev->lcd.disp));
		MUX_DBG("MUX-DEBUG : IOCTL_SET_MUX_LCD_ONOFF - LCD OFF\n");
		return;
	}
	/* LCD and CVBS exclude each other: switching one on clears the flag of the other. The wait
	   that follows comes before any register of the layer is touched. */
	WRITE_ONCE(dev->cvbs.onoff, 0);
	msleep(50);
	VIOC_WMIX_SetPosition(MUX_MIXER(dev->lcd.disp), 2, 0, 0);
	/* Rotations 0 and 2 keep the panel's orientation, 1 and 3 swap the sides. A 480x272 panel at
	   rotation 3 gets a layer of 272x480 with a line length of 272. */
	if (dev->mux_rotation == 0 || dev->mux_rotation == 2) {
		printk(KERN_INFO ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
		printk(KERN_INFO "lcd.width = %d\n", dev->lcd.width);
		printk(KERN_INFO "lcd.heigth = %d\n", dev->lcd.heigth);
		VIOC_RDMA_SetImageSize(layer, dev->lcd.width, dev->lcd.heigth);
		VIOC_RDMA_SetImageOffset(layer, dev->lcd.fmt, dev->lcd.width);
	} else {
		VIOC_RDMA_SetImageSize(layer, dev->lcd.heigth, dev->lcd.width);
		VIOC_RDMA_SetImageOffset(layer, dev->lcd.fmt, dev->lcd.heigth);
	}
	VIOC_RDMA_SetImageFormat(layer, dev->lcd.fmt);
	VIOC_RDMA_SetImageY2REnable(layer, 1);
	/* Raised before the pipeline reset, so the reset already finds the LCD as the active output. */
	WRITE_ONCE(dev->lcd.onoff, 1);
	qm_mux_pipeline_reset(dev);
	MUX_DBG("MUX-DEBUG : IOCTL_SET_MUX_LCD_ONOFF - LCD ON\n");
}

/* Counterpart of lcd_path. Switching off only drops the flag; switching on takes the output over
   from the LCD, programs the CVBS layer, raises the flag and resets the pipeline, in that order. */
static void cvbs_path(struct qm_mux_dev *dev, int on)
{
	void *layer = MUX_VIDEO_LAYER(dev->cvbs.disp);
	void *mix = MUX_MIXER(dev->cvbs.disp);
	unsigned int w = 0, h = 0;

	WRITE_ONCE(dev->cvbs.onoff, 0);
	if (!on)
		return;
	WRITE_ONCE(dev->lcd.onoff, 0);
	msleep(50);
	/* The LCD layer goes dark only after its flag has been down for 50 ms. */
	VIOC_RDMA_SetImageDisable(MUX_VIDEO_LAYER(dev->lcd.disp));
	VIOC_WMIX_SetUpdate(MUX_MIXER(dev->lcd.disp));
	/* The size is asked from the display controller and replaces whatever IOCTL_SET_MUX_CVBS_RES
	   stored before. It has to be known before the layer's line length and size are set below. */
	VIOC_DISP_GetSize(MUX_DISP_CTRL(dev->cvbs.disp), &w, &h);
	mutex_lock(&dev->compose_lock);
	dev->cvbs.width = w;
	dev->cvbs.height = h;
	mutex_unlock(&dev->compose_lock);
	VIOC_WMIX_SetPosition(mix, 2, 0, 1);
	VIOC_RDMA_SetImageY2REnable(layer, 1);
	VIOC_RDMA_SetImageY2RMode(layer, 0);
	VIOC_RDMA_SetImageOffset(layer, dev->cvbs.fmt, dev->cvbs.width);
	VIOC_RDMA_SetImageFormat(layer, dev->cvbs.fmt);
	VIOC_RDMA_SetImageScale(layer, 0, 0);
	VIOC_RDMA_SetImageSize(layer, dev->cvbs.width, dev->cvbs.height);
	VIOC_RDMA_SetImageIntl(layer, 0);
	VIOC_WMIX_SetPosition(mix, 2, 0, 1);
	WRITE_ONCE(dev->cvbs.onoff, 1);
	qm_mux_pipeline_reset(dev);
	MUX_DBG("MUX-DEBUG : IOCTL_SET_MUX_CVBS_ONOFF - CVBS ON\n");
}

/* ------------------------------------------------------------- ioctl */

static int jpeg_slot_fits(const struct mux_frame *f)
{
	s32 w = f->width, h = f->height;

	/* Same scheme as output_fits, measured against a JPEG buffer: bounded sides first, then luma
	   plus half as much chroma. A record of zeros fails here. */
	return w > 0 && h > 0 && w <= MUX_FRAME_MAX_W && h <= MUX_FRAME_MAX_H &&
	       (u32)(w * h) + (u32)(w * h) / 2 <= MUX_JPEG_BUF_SIZE;
}

/* Composes a JPEG-capture slot full-screen; 0 when it holds no picture. */
static int compose_still(struct qm_mux_dev *dev, int ch, struct mux_frame *f)
{
	/* Works on the caller's copy of the slot. A zero luma address in it means no picture. */
	qm_mux_jpeg_slot_get(dev, ch, f);
	if (!f->y)
		return 0;
	qm_mux_compose(dev, f, NULL);
	qm_mux_jpeg_slot_put_height(dev, ch, f);
	return 1;
}

/* Shows channel 0 as a full-screen still. The slots are built in a local array with addresses
   taken from jpeg_buf, stored in one go under queue_push_lock, and then composed in the calling
   thread. */
static long ioctl_jpeg(struct qm_mux_dev *dev, unsigned long arg)
{
	struct mux_frame f[MUX_CHANNELS], still;
	unsigned long flags = 0;
	int i, main_ch = 0, sub_ch = dev->mux_disp.ch[1];

	if (get_arg(f, arg, sizeof f))
		return -EFAULT;
	/* Checked before the layout is touched, so a refused request changes nothing. */
	if (!jpeg_slot_fits(&f[main_ch]))
		return -EINVAL;
	printk(KERN_INFO "IOCTL_SET_MUX_JPEG\n");
	layout_full_main(dev, main_ch);
	/* The planes of a still are always in the mapping: plane addresses
	 * from user space never reach the scaler, and a slot whose size does
	 * not fit its buffer (the recorder sends zeros beside record 0) is
	 * left without a picture. */
	for (i = 0; i < MUX_CHANNELS; i++) {
		struct mux_frame *s = &f[i];
		u32 wh = 0;

		s->y = 0;
		if ((i == main_ch || i == sub_ch) && jpeg_slot_fits(s)) {
			wh = (u32)(s->width * s->height);
			/* Still 0 until qm_mux_mmap has run. All three plane addresses then stay 0, and
			   compose_still finds no picture. */
			s->y = dev->jpeg_buf[i];
		}
		/* The planes follow each other: luma, then two chroma planes of a quarter size each. For
		   640x480, wh is 307200, so u starts at y + 307200 and v at u + 76800. */
		s->u = s->y ? s->y + wh : 0;
		s->v = s->y ? s->u + wh / 4 : 0;
	}
	spin_lock_irqsave(&dev->queue_push_lock, flags);
	memcpy(dev->mux_jpeg_frame, f, sizeof f);
	spin_unlock_irqrestore(&dev->queue_push_lock, flags);
	compose_still(dev, main_ch, &still);
	return 0;
}

static long ioctl_motion(struct qm_mux_dev *dev, unsigned long arg)
{
	struct motion_param p[MUX_CHANNELS];
	unsigned long flags = 0;
	int i;

	if (get_arg(p, arg, sizeof p))
		return -EFAULT;
	/* All channels are checked before any is stored, so one bad record leaves the current
	   parameters of every channel in place. */
	for (i = 0; i < MUX_CHANNELS; i++)
		if (!qm_mux_motion_param_valid(&p[i]))
			return -EINVAL;
	/* The copy from user space was made outside this lock because it may sleep. Only the memcpy
	   runs with interrupts off. */
	spin_lock_irqsave(&dev->motion_lock, flags);
	memcpy(dev->PARAM, p, sizeof p);
	spin_unlock_irqrestore(&dev->motion_lock, flags);
	printk(KERN_INFO "IOCTL_SET_MUX_MOTION\n");
	return 0;
}

/* Replaces the motion controls in two steps, each under motion_lock: every channel is disabled,
   then the new records are copied in. The thresholds are brought up to date last, with the lock
   released. */
static long ioctl_motion_control(struct qm_mux_dev *dev, unsigned long arg)
{
	struct motion_control c[MUX_CHANNELS];
	unsigned long flags = 0;
	int i;

	if (get_arg(c, arg, sizeof c))
		return -EFAULT;
	for (i = 0; i < MUX_CHANNELS; i++)
		if (c[i].level >= MUX_MOTION_LEVELS)
			return -EINVAL;
	spin_lock_irqsave(&dev->motion_lock, flags);
	for (i = 0; i < MUX_CHANNELS; i++)
		dev->MOTION[i].enable = 0;
	spin_unlock_irqrestore(&dev->motion_lock, flags);
	printk(KERN_INFO "IOCTL_SET_MUX_MOTION_CONTROL\n");
	spin_lock_irqsave(&dev->motion_lock, flags);
	memcpy(dev->MOTION, c, sizeof c);
	spin_unlock_irqrestore(&dev->motion_lock, flags);
	for (i = 0; i < MUX_CHANNELS; i++)
		qm_mux_motion_thresholds(dev, i);
	return 0;
}

/* Carries out one request and returns 0 or a negative error. Cases that pause the display copy and
   check their argument first, so a refusal never leaves the display off. Apart from the two
   exceptions in qm_mux_ioctl, the caller holds request_lock. */
static long mux_request(struct qm_mux_dev *dev, unsigned int cmd, unsigned long arg)
{
	struct mux_scale_rect sr;
	struct mux_rect r;
	struct mux_disp d;
	struct mux_frame still;
	unsigned long flags = 0;
	s32 v, saved, w, h;
	int i;

	switch (cmd) {
	case IOCTL_SET_MUX_LIVE:
		saved = pause_begin(dev, "IOCTL_SET_MUX_LIVE");
		/* Mode and frame rate change while the output is paused, and the pipeline is reset before
		   it resumes. A rate set earlier through IOCTL_SET_MUX_FPS is replaced by 30. */
		WRITE_ONCE(dev->dec_mode, 0);
		WRITE_ONCE(dev->mux_fps, 30);
		qm_mux_pipeline_reset(dev);
		qm_mux_set_disp_on(dev, saved);
		return 0;

	case IOCTL_SET_MUX_DEC:
		/* The same pause as pause_begin, written out because its message is printed
		   unconditionally. */
		saved = READ_ONCE(dev->disp_on);
		qm_mux_set_disp_on(dev, 0);
		printk(KERN_INFO "IOCTL_SET_MUX_DEC\n");
		msleep(40);
		WRITE_ONCE(dev->dec_mode, 1);
		qm_mux_pipeline_reset(dev);
		/* Decoder mode starts with channel 0 full-screen, whatever was shown before. */
		layout_full_main(dev, 0);
		qm_mux_set_disp_on(dev, saved);
		return 0;

	case IOCTL_SET_MUX_JPEG:
		return ioctl_jpeg(dev, arg);

	case IOCTL_GET_MUX_JPEG_SNAP_DONE: {
		s32 done;

		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		/* Read once, so that the value reported, compared and cleared is the same even if another
		   snapshot finishes meanwhile. */
		done = READ_ONCE(dev->snap_done);
		if (put_s32(arg, done))
			return -EFAULT;
		/* A poll that acknowledges by value. With snap_done at 5, passing 0 returns 5 and clears
		   nothing; passing 5 returns 5 and clears it. If bit 1 arrives in between, 7 & ~5 = 2
		   remains for the next poll. */
		if (v == done) {
			spin_lock_irqsave(&dev->queue_push_lock, flags);
			WRITE_ONCE(dev->snap_done, dev->snap_done & ~done);
			spin_unlock_irqrestore(&dev->queue_push_lock, flags);
		}
		return 0;
	}

	case IOCTL_SET_MUX_FPS:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		WRITE_ONCE(dev->mux_fps, v);
		printk(KERN_INFO "IOCTL_SET_MUX_FPS = %dfps\n", v);
		return 0;

	case IOCTL_SET_MUX_LIVE_SNAP:
		/* The request and the reset of the earlier refusal belong together, so both are written
		   under the queue lock before the kick. */
		spin_lock_irqsave(&dev->queue_push_lock, flags);
		WRITE_ONCE(dev->live_snap_req, 1);
		WRITE_ONCE(dev->live_snap_refused, 0);
		spin_unlock_irqrestore(&dev->queue_push_lock, flags);
		qm_mux_kick(dev);
		return 0;

	case IOCTL_GET_MUX_LIVE_SNAP_DONE:
		/* Reports 1 whenever no request is pending, which includes the case where none was ever
		   made. */
		return put_s32(arg, READ_ONCE(dev->live_snap_req) == 1 ? 0 : 1);

	case IOCTL_SET_MUX_JPEG_SNAP:
		if (get_arg(&sr, arg, sizeof sr))
			return -EFAULT;
		if (sr.dst.w > MUX_SNAP_MAX_W || sr.dst.h > MUX_SNAP_MAX_H) {
			printk(KERN_ERR "JPEG_SNAP_OUT Size Error!!! - (%dx%d)\n", sr.dst.w, sr.dst.h);
			return -EINVAL;
		}
		mutex_lock(&dev->compose_lock);
		dev->jpeg_snap_in = sr.src;
		/* Only the size of the destination counts; a snapshot always starts at the origin of its
		   buffer. */
		dev->jpeg_snap_out.x = 0;
		dev->jpeg_snap_out.y = 0;
		dev->jpeg_snap_out.w = sr.dst.w;
		dev->jpeg_snap_out.h = sr.dst.h;
		mutex_unlock(&dev->compose_lock);
		return 0;

	case IOCTL_SET_MUX_JPEG_ZOOM:
		if (get_arg(&sr, arg, sizeof sr))
			return -EFAULT;
		if (!zoom_valid(dev, &sr))
			return -EINVAL;
		saved = pause_begin(dev, "IOCTL_SET_MUX_JPEG_ZOOM");
		zoom_apply(dev, &sr);
		qm_mux_set_disp_on(dev, saved);
		/* Composed after the display state is restored. A slot without a picture is only logged,
		   since the zoom itself has been stored by then. */
		if (!compose_still(dev, dev->mux_disp.ch[0], &still))
			printk(KERN_ERR "JPEG_IMAGE_BUFFER is NULL!!!!!\n");
		return 0;

	case IOCTL_SET_MUX_DISP:
		if (get_arg(&d, arg, sizeof d))
			return -EFAULT;
		/* The channel numbers later index per-channel arrays and serve as a shift count in
		   refresh_main, so they must be in range before they are stored. */
		if (d.mode > MUX_MODE_PIP || d.ch[0] >= MUX_CHANNELS || d.ch[1] >= MUX_CHANNELS ||
		    !pip_size_ok(d.w, d.h) || !origin_inside(dev, d.x, d.y))
			return -EINVAL;
		saved = pause_begin(dev, "IOCTL_SET_MUX_DISP");
		d.w = MUX_EVEN(d.w);
		d.h = MUX_EVEN(d.h);
		layout_set(dev, &d);
		MUX_DBG("MUX-DEBUG : mux_disp.mode = %s\n", d.mode == MUX_MODE_FULL ? "FULL" : "PIP");
		MUX_DBG("MUX-DEBUG : mux_disp.ch = %d, %d\n", d.ch[0], d.ch[1]);
		MUX_DBG("MUX-DEBUG : mux_disp.pip = %d,%d -> %d x %d\n", d.x, d.y, d.w, d.h);
		qm_mux_set_disp_on(dev, saved);
		return 0;

	case IOCTL_SET_MUX_DISP_FULL:
		if (get_arg(&r, arg, sizeof r))
			return -EFAULT;
		if (!origin_inside(dev, r.x, r.y))
			return -EINVAL;
		saved = pause_begin(dev, "IOCTL_SET_MUX_DISP_FULL");
		mutex_lock(&dev->compose_lock);
		/* This is the rectangle that zoom_apply sets and zoom_clear wipes, so the latest of these
		   requests wins. */
		dev->mux_full.x = r.x;
		dev->mux_full.y = r.y;
		dev->mux_full.w = MUX_EVEN(r.w);
		dev->mux_full.h = MUX_EVEN(r.h);
		dev->mux_full.on = 1;
		mutex_unlock(&dev->compose_lock);
		MUX_DBG("MUX-DEBUG : Display FULL = %d,%d -> %d x %d\n", dev->mux_full.x, dev->mux_full.y,
			dev->mux_full.w, dev->mux_full.h);
		qm_mux_set_disp_on(dev, saved);
		return 0;

	case IOCTL_SET_MUX_DISP_PIP:
		if (get_arg(&r, arg, sizeof r))
			return -EFAULT;
		if (!pip_size_ok(r.w, r.h) || !origin_inside(dev, r.x, r.y))
			return -EINVAL;
		saved = pause_begin(dev, NULL);
		mutex_lock(&dev->compose_lock);
		/* Moves and resizes the PIP window only; mode and channels stay as they are. */
		dev->mux_disp.x = r.x;
		dev->mux_disp.y = r.y;
		dev->mux_disp.w = MUX_EVEN(r.w);
		dev->mux_disp.h = MUX_EVEN(r.h);
		mutex_unlock(&dev->compose_lock);
		MUX_DBG("MUX-DEBUG : Display PIP  = %d,%d -> %d x %d\n", dev->mux_disp.x, dev->mux_disp.y,
			dev->mux_disp.w, dev->mux_disp.h);
		qm_mux_set_disp_on(dev, saved);
		return 0;

	case IOCTL_SET_MUX_DISP_RESERVED:
		return 0;

	case IOCTL_SET_MUX_ZOOM:
		if (get_arg(&sr, arg, sizeof sr))
			return -EFAULT;
		if (!zoom_valid(dev, &sr))
			return -EINVAL;
		saved = pause_begin(dev, "IOCTL_SET_MUX_ZOOM");
		zoom_apply(dev, &sr);
		qm_mux_set_disp_on(dev, saved);
		/* Marks the main channel for a refresh once the display state is back, so that the new
		   zoom does not depend on the pause for being noticed. */
		refresh_main(dev);
		return 0;

	case IOCTL_SET_MUX_PAUSE:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		/* The sense is inverted: nonzero pauses, zero resumes. It sets the state outright and
		   restores none. */
		qm_mux_set_disp_on(dev, v == 0 ? 1 : 0);
		return 0;

	case IOCTL_SET_MUX_ZOOMOUT:
		saved = pause_begin(dev, "IOCTL_SET_MUX_ZOOMOUT");
		zoom_clear(dev);
		qm_mux_set_disp_on(dev, saved);
		refresh_main(dev);
		return 0;

	case IOCTL_SET_MUX_LCD_ONOFF:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		lcd_path(dev, v != 0);
		return 0;

	case IOCTL_SET_MUX_CVBS_ONOFF:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		cvbs_path(dev, v != 0);
		return 0;

	case IOCTL_SET_MUX_DISP_ONOFF:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		/* The new state is given 50 ms before anything else. On the way off, the buffers are then
		   cleared and the pipeline reset, so old pictures do not reappear when the display is
		   switched on again. */
		qm_mux_set_disp_on(dev, v);
		msleep(50);
		if (v) {
			printk(KERN_INFO "IOCTL_SET_MUX_DISP_ONOFF - DISP ON\n");
		} else {
			printk(KERN_INFO "IOCTL_SET_MUX_DISP_ONOFF - DISP OFF\n");
			clear_output_buffers(dev);
			printk(KERN_INFO "-> VIDEO BUFFER CLEAR.\n");
			qm_mux_pipeline_reset(dev);
		}
		return 0;

	case IOCTL_SET_MUX_ROTATE:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		/* Quarter turns: 1 is 90 degrees, 3 is 270. lcd_path uses the value when it sizes the LCD
		   layer; this case does not reprogram the layer. */
		if (v < 0 || v > 3)
			return -EINVAL;
		mutex_lock(&dev->compose_lock);
		dev->mux_rotation = v;
		mutex_unlock(&dev->compose_lock);
		printk(KERN_INFO "IOCTL_SET_MUX_ROTATE = %d\n", v);
		printk(KERN_INFO "ROTATE %d\n", v * 90);
		return 0;

	case IOCTL_SET_MUX_CVBS_RES:
		if (get_arg(&r, arg, sizeof r))
			return -EFAULT;
		if (!output_fits(r.w, r.h))
			return -EINVAL;
		mutex_lock(&dev->compose_lock);
		dev->cvbs.width = r.w;
		dev->cvbs.height = r.h;
		mutex_unlock(&dev->compose_lock);
		printk(KERN_INFO "IOCTL_SET_MUX_CVBS_RES = %dx%d\n", r.w, r.h);
		/* 576 lines is the PAL format with 25 frames per second; every other height gets 30. */
		WRITE_ONCE(dev->mux_fps, r.h == 576 ? 25 : 30);
		return 0;

	case IOCTL_SET_MUX_LCD_RES:
		/* The limit is the area at load, not each side. Loaded with 480x272 = 130560 pixels,
		   272x480 is accepted, while 800x480 = 384000 is refused. */
		if (get_arg(&r, arg, sizeof r))
			return -EFAULT;
		/* The GUI pages and the 2D work buffer were laid out at load. */
		if (!output_fits(r.w, r.h) || (u32)r.w * r.h > (u32)(dev->load_w * dev->load_h))
			return -EINVAL;
		mutex_lock(&dev->compose_lock);
		dev->lcd.width = r.w;
		dev->lcd.heigth = r.h;
		mutex_unlock(&dev->compose_lock);
		printk(KERN_INFO "####################IOCTL_SET_MUX_LCD_RES lcd.width = %d\n", dev->lcd.width);
		printk(KERN_INFO "####################IOCTL_SET_MUX_LCD_RES lcd.height = %d\n", dev->lcd.heigth);
		return 0;

	case IOCTL_SET_MUX_GUI_ROTATE:
		if (get_arg(&r, arg, sizeof r))
			return -EFAULT;
		/* Runs without request_lock, so the panel size is copied as a pair under compose_lock; a
		   resolution change cannot mix an old width with a new height. */
		mutex_lock(&dev->compose_lock);
		w = dev->lcd.width;
		h = dev->lcd.heigth;
		mutex_unlock(&dev->compose_lock);
		if ((s32)r.x + r.w > w || (s32)r.y + r.h > h)
			return -EINVAL;
		spin_lock_irqsave(&dev->queue_push_lock, flags);
		/* The rectangle is stored before gui_req is raised, so whoever sees the request finds the
		   matching rectangle. */
		dev->gui_rect = r;
		spin_unlock_irqrestore(&dev->queue_push_lock, flags);
		WRITE_ONCE(dev->gui_req, 1);
		qm_mux_kick(dev);
		/* Polls up to 60 times 5 ms, about 300 ms, for gui_req to be cleared. A timeout is logged,
		   the request stays pending and the caller still gets 0. */
		for (i = 0; i < 60 && READ_ONCE(dev->gui_req); i++)
			msleep(5);
		if (READ_ONCE(dev->gui_req))
			printk(KERN_ERR "IOCTL_SET_MUX_GUI_ROTATE Time out!!!!! 300ms over!!!\n");
		return 0;

	case IOCTL_SET_MUX_DEBUG_MSG:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		WRITE_ONCE(dev->debug_msg, v);
		printk(KERN_INFO "IOCTL_SET_MUX_DEBUG_MSG = %s\n", v ? "ON" : "OFF");
		return 0;

	case IOCTL_SET_MUX_MOTION:
		return ioctl_motion(dev, arg);

	case IOCTL_SET_MUX_MOTION_CONTROL:
		return ioctl_motion_control(dev, arg);

	case IOCTL_GET_MUX_MOTION_DETECT:
		return put_s32(arg, (s32)qm_mux_motion_wait(dev));

	case IOCTL_SET_MUX_ALGO_IMAGE_RELEASE:
		/* Lowers the flag that IOCTL_GET_MUX_ALGO_IMAGE_READY reports, once the caller has
		   finished with the image. */
		WRITE_ONCE(dev->algo_image_ready, 0);
		return 0;

	case IOCTL_GET_MUX_ALGO_IMAGE_READY:
		return put_s32(arg, READ_ONCE(dev->algo_image_ready));

	case IOCTL_SET_MUX_ALGO_TOP_LINE:
	case IOCTL_SET_MUX_ALGO_BOTTOM_LINE:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		if (cmd == IOCTL_SET_MUX_ALGO_TOP_LINE)
			dev->algo_top_line = v;
		else
			dev->algo_bottom_line = v;
		printk(KERN_INFO "*============================================*\n");
		printk(KERN_INFO "%s = %d\n", cmd == IOCTL_SET_MUX_ALGO_TOP_LINE ? "algo_top_line" : "algo_bottom_line", v);
		printk(KERN_INFO "*============================================*\n");
		return 0;

	default:
		printk(KERN_ERR "QM_MUX[Err] : Unsupported ioctl[%d]!!!\n", cmd);
		return 0;
	}
}

/* Requests from several recorder threads are served one at a time: a layout
 * pause restores the display state it found, and an overlapping pause would
 * otherwise restore "off" for good. The two requests that wait for the
 * kernel threads (up to 300 ms or 50 jiffies) are not held up by others and
 * hold up nobody. */
static long qm_mux_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	struct qm_mux_dev *dev = filp->private_data;
	long r;

	if (cmd == IOCTL_GET_MUX_MOTION_DETECT || cmd == IOCTL_SET_MUX_GUI_ROTATE)
		return mux_request(dev, cmd, arg);
	mutex_lock(&dev->request_lock);
	r = mux_request(dev, cmd, arg);
	mutex_unlock(&dev->request_lock);
	return r;
}

/* ------------------------------------------------------ open/close/mmap */

static int qm_mux_open(struct inode *inode, struct file *filp)
{
	/* Every open shares the one static device; there is no state per file. */
	struct qm_mux_dev *dev = &qm_mux_dev0;

	filp->private_data = dev;
	MUX_DBG("MUX-DEBUG : [QM_MUX Driver :  OPEN OK]\n");
	return 0;
}

/* The scaler and 2D handles stay open for the module's life: composition
 * goes on in the kernel threads whether or not the device is open. */
static int qm_mux_release(struct inode *inode, struct file *filp)
{
	return 0;
}

/* Maps the two JPEG buffers into the caller and, only after that has worked, publishes their
   physical addresses in jpeg_buf. Until then ioctl_jpeg has no plane addresses to hand out. */
static int qm_mux_mmap(struct file *filp, struct vm_area_struct *vma)
{
	struct qm_mux_dev *dev = filp->private_data;
	struct qm_pmap pm;
	unsigned long len = vma->vm_end - vma->vm_start;

	if (pmap_get_info("fb_jpeg", &pm) < 0 || pm.size < MUX_MMAP_SIZE) {
		printk(KERN_ERR "QM_MUX[Err] : no fb_jpeg region\n");
		return -ENOMEM;
	}
	/* Never map past the two buffers, whatever the caller asks. */
	if (vma->vm_pgoff != 0 || len == 0 || len > PAGE_ALIGN(MUX_MMAP_SIZE))
		return -EINVAL;
	QM_VMA_SET_FLAGS(vma);
	/* Uncached, so that pictures written by the process reach memory, where the hardware reads
	   them, without cache maintenance. */
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	if (remap_pfn_range(vma, vma->vm_start, pm.base >> PAGE_SHIFT, len, vma->vm_page_prot)) {
		printk(KERN_ERR "[QM_MUX Driver : remap_pfn_range FAILED]\n");
		return -EAGAIN;
	}
	/* Four channels share two buffers: 0 and 2 use the first, 1 and 3 the second. Pictures of
	   channels 0 and 2 therefore overwrite each other. The addresses stay set after the file is
	   closed. */
	WRITE_ONCE(dev->jpeg_buf[0], pm.base);
	WRITE_ONCE(dev->jpeg_buf[2], pm.base);
	WRITE_ONCE(dev->jpeg_buf[1], pm.base + MUX_JPEG_BUF_SIZE);
	WRITE_ONCE(dev->jpeg_buf[3], pm.base + MUX_JPEG_BUF_SIZE);
	dev->_mmap_phy_buf = pm.base;
	dev->_mmap_buf_size = MUX_JPEG_BUF_SIZE;
	qm_mux_kick(dev); /* snapshots waiting for the buffers */
	MUX_DBG("MUX-DEBUG : [QM_MUX Driver :  MMAP OK]\n");
	return 0;
}

static const struct file_operations qm_mux_fops = {
	.owner = THIS_MODULE,
	.open = qm_mux_open,
	.release = qm_mux_release,
	.unlocked_ioctl = qm_mux_ioctl,
	.mmap = qm_mux_mmap,
};

/* ----------------------------------------------------- /proc/mux_message */

static ssize_t mux_proc_read(struct file *f, char __user *buf, size_t count, loff_t *ppos)
{
	/* The terminating zero is left out. The helper advances the file position, so the next read
	   returns 0 and "cat" ends. */
	return simple_read_from_buffer(buf, count, ppos, proc_usage, sizeof proc_usage - 1);
}

static ssize_t mux_proc_write(struct file *f, const char __user *buf, size_t count, loff_t *ppos)
{
	struct qm_mux_dev *dev = &qm_mux_dev0;
	char c;

	/* Only the first byte decides. An empty write is refused because there is no byte to look at. */
	if (!count || copy_from_user(&c, buf, 1))
		return -EFAULT;
	if (c == 'e') {
		WRITE_ONCE(dev->debug_msg, 1);
		printk(KERN_INFO "MUX : Setting Debug Mode to %s\n", "Enable");
	} else if (c == 'd') {
		WRITE_ONCE(dev->debug_msg, 0);
	} else {
		return -EFAULT;
	}
	/* Claims the whole write. "echo e" sends "e" and a newline; returning 1 would make the writer
	   send the newline again, and that would be refused. */
	return count;
}

QM_PROC_OPS(mux_proc_ops, mux_proc_read, mux_proc_write);

/* ---------------------------------------------------------- init, exit */

static u8 __iomem *map_region(const char *name, u32 offset, u32 need, u32 *phys)
{
	struct qm_pmap pm;
	u8 __iomem *p;

	*phys = 0;
	/* The region must hold the skipped part as well as the part to be mapped. */
	if (pmap_get_info(name, &pm) < 0 || pm.size < offset + need) {
		printk(KERN_ERR "QM_MUX[Err] : reserved memory %s missing or too small\n", name);
		return NULL;
	}
	p = QM_IOREMAP(pm.base + offset, need);
	/* On failure the physical address stays 0 and the result is NULL, so callers can test either
	   one. */
	if (p)
		*phys = pm.base + offset;
	return p;
}

/* Fills in the state for a fresh load. It takes no locks, since mux_setup initialises compose_lock
   and queue_push_lock only later. */
static void state_defaults(struct qm_mux_dev *dev)
{
	int i;

	/* A plain load: out-of-range sizes fall back to the panel default. */
	if (!output_fits(lcd_width, lcd_height)) {
		printk(KERN_ERR "QM_MUX[Err] : lcd %dx%d unsupported, using 480x272\n", lcd_width, lcd_height);
		/* The parameters themselves are corrected, because mux_setup computes its buffer sizes
		   from them. */
		lcd_width = 480;
		lcd_height = 272;
	}
	/* Kept apart from lcd.width and lcd.heigth, which may change later: this is the upper limit
	   for IOCTL_SET_MUX_LCD_RES. */
	dev->load_w = lcd_width;
	dev->load_h = lcd_height;
	dev->debug_msg = 1;
	dev->algo_top_line = 0;
	dev->algo_bottom_line = 272;
	dev->disp_on = 0;
	dev->dec_mode = 0;
	dev->mux_rotation = 3;
	dev->mux_flip_mode = 0;
	dev->lcd.onoff = 1;
	dev->lcd.disp = 0;
	dev->lcd.fmt = 24;
	dev->lcd.width = lcd_width;
	dev->lcd.heigth = lcd_height;
	dev->cvbs.onoff = 0;
	dev->cvbs.disp = 1;
	dev->cvbs.fmt = 24;
	dev->cvbs.width = 720;
	dev->cvbs.height = 576;
	dev->mux_fps = 30;
	memset(&dev->mux_zoom, 0, sizeof dev->mux_zoom);
	/* The memset left "on" at 0, so this half-size window is only a preset. mux_full copies it,
	   flag included. */
	dev->mux_zoom.w = lcd_width / 2;
	dev->mux_zoom.h = lcd_height / 2;
	dev->mux_full = dev->mux_zoom;
	dev->jpeg_snap_in.x = 0;
	dev->jpeg_snap_in.y = 0;
	dev->jpeg_snap_in.w = lcd_width;
	dev->jpeg_snap_in.h = lcd_height;
	dev->jpeg_snap_out = dev->jpeg_snap_in;
	dev->gui_rect = dev->jpeg_snap_in;
	dev->mux_disp.mode = MUX_MODE_FULL;
	dev->mux_disp.ch[0] = 0;
	dev->mux_disp.ch[1] = 1;
	dev->mux_disp.pad = 0;
	/* The PIP window starts as the lower right quarter: at 480x272 it lies at 240,136 and measures
	   240x136. */
	dev->mux_disp.x = lcd_width / 2;
	dev->mux_disp.y = lcd_height / 2;
	dev->mux_disp.w = lcd_width / 2;
	dev->mux_disp.h = lcd_height / 2;
	dev->vsync_tick = 0;
	dev->shown_cnt = 0;
	memset(&dev->mux_disp_out, 0, sizeof dev->mux_disp_out);
	memset(dev->mux_cur_frame, 0, sizeof dev->mux_cur_frame);
	memset(dev->mux_queue, 0, sizeof dev->mux_queue);
	memset(dev->mux_jpeg_frame, 0, sizeof dev->mux_jpeg_frame);
	dev->mux_queueing_push = dev->mux_queueing_pop = dev->mux_queueing_valid = dev->queue_ch_mask = 0;
	dev->snap_done = dev->jpeg_snap_req = dev->live_snap_req = dev->gui_req = 0;
	dev->live_snap_refused = 0;
	dev->disp_refresh = 0;
	dev->gui_page = 0;
	for (i = 0; i < MUX_CHANNELS; i++)
		dev->jpeg_buf[i] = 0;
	dev->_mmap_phy_buf = 0;
	dev->_mmap_buf_size = 0;
	dev->mux_cnt[0] = dev->mux_cnt[1] = dev->mux_pop[0] = dev->mux_pop[1] = 0;
	dev->mux_vsync = 0;
	dev->rcam_silent = 0;
}

/* Order matters: defaults, then memory, then locks and wait queues, then the hooks and threads
   that rely on them. On a thread failure it returns at once and leaves what was set up for
   qm_mux_exit to undo. */
static int mux_setup(struct qm_mux_dev *dev)
{
	u32 wh, base;
	int i;

	state_defaults(dev);
	qm_mux_motion_early(dev);
	wh = (u32)(lcd_width * lcd_height);

	/* Three buffers of 2 * wh bytes, with 1 and 2 swapped in memory. At 480x272, wh is 130560:
	   buffer 0 starts at 0, buffer 2 at 261120, buffer 1 at 522240, and the region takes 783360
	   bytes. */
	dev->fb_video_map = map_region("fb_video", 0, 6 * wh, &base);
	dev->fb_video_pbuf[0] = base;
	dev->fb_video_pbuf[1] = base ? base + 4 * wh : 0;
	dev->fb_video_pbuf[2] = base ? base + 2 * wh : 0;
	dev->fb_video_vbuf[0] = dev->fb_video_map;
	dev->fb_video_vbuf[1] = dev->fb_video_map ? dev->fb_video_map + 4 * wh : NULL;
	dev->fb_video_vbuf[2] = dev->fb_video_map ? dev->fb_video_map + 2 * wh : NULL;

	dev->fb_scaler_map = map_region("fb_scale", 0, MUX_OUT_BUFS * MUX_OUT_BUF_SIZE, &base);
	printk(KERN_INFO " ++++++ fb_scaler : pbuf = %08X\n", base);
	printk(KERN_INFO " ++++++ fb_scaler : size = %08X\n", MUX_OUT_BUFS * MUX_OUT_BUF_SIZE);
	for (i = 0; i < MUX_OUT_BUFS; i++) {
		/* A missing region gives 0 and NULL rather than small offsets that would pass for
		   addresses. */
		dev->fb_scaler_pbuf[i] = base ? base + i * MUX_OUT_BUF_SIZE : 0;
		dev->fb_scaler_vbuf[i] = dev->fb_scaler_map ? dev->fb_scaler_map + i * MUX_OUT_BUF_SIZE : NULL;
	}
	if (dev->fb_scaler_map)
		memset(dev->fb_scaler_map, 0, MUX_OUT_BUFS * MUX_OUT_BUF_SIZE);

	/* Uses the second 4 * wh bytes of the region; the first 4 * wh are skipped. */
	dev->fb_grp_vbuf = map_region("fb_g2d0", 4 * wh, 4 * wh, &dev->fb_grp_pbuf);

	spin_lock_init(&dev->queue_push_lock);
	init_waitqueue_head(&dev->compose_wait);
	init_waitqueue_head(&dev->disp_wait);
	mutex_init(&dev->compose_lock);
	/* From here on the hooks may be called, so the lock and wait queues above must be ready. */
	qm_mux_hooks_install(dev);

	dev->scaler_open_ok = tcc_scaler_open(&dev->scaler_inode, &dev->scaler_filp) >= 0;
	dev->g2d_open_ok = tcc_grp_open(&dev->g2d_inode, &dev->g2d_filp) >= 0;
	/* Both engines and both memory regions are needed. If one is absent the load goes on, with
	   this flag at 0. */
	dev->handles_open = dev->scaler_open_ok && dev->g2d_open_ok && dev->fb_scaler_pbuf[0] && dev->fb_grp_pbuf;
	if (!dev->handles_open)
		printk(KERN_ERR "QM_MUX[Err] : scaler or 2D engine unavailable, nothing is composed\n");

	if (cvbs_gui)
		qm_mux_cvbs_gui_setup(dev);

	dev->mux_thread = kthread_run(qm_mux_thread, dev, "qm_mux_thread");
	if (IS_ERR(dev->mux_thread)) {
		/* kthread_run returns an error pointer on failure. It is replaced by NULL so that
		   qm_mux_exit does not pass it to kthread_stop. */
		dev->mux_thread = NULL;
		printk(KERN_ERR "QM_MUX[Err] : unable to create thread!! - Mux processing\n");
		return -1;
	}
	dev->mux_thread2 = kthread_run(qm_mux_thread2, dev, "qm_mux_thread2");
	if (IS_ERR(dev->mux_thread2)) {
		dev->mux_thread2 = NULL;
		printk(KERN_ERR "QM_MUX[Err] : unable to create thread!! - Mux queueing\n");
		return -1;
	}
	qm_mux_motion_setup(dev);
	return 0;
}

/* Gives other parts of the module access to the single device instance. */
struct qm_mux_dev *qm_mux_device(void)
{
	return &qm_mux_dev0;
}

/* Registers the interfaces and starts the machinery. Failed steps are recorded as NULL or 0 and
   the load still succeeds; qm_mux_exit tests each of them before undoing it. */
static int __init qm_mux_init(void)
{
	struct qm_mux_dev *dev = &qm_mux_dev0;

	memset(dev, 0, sizeof *dev);
	printk(KERN_INFO "### QM MUX Driver Ver 2.4.2 2014-03-24 ###\n");
	/* Initialised before the device is registered, because an ioctl may arrive as soon as it
	   exists. */
	mutex_init(&dev->request_lock);
	chrdev_ok = register_chrdev(QM_MUX_MAJOR, QM_MUX_DEV_NAME, &qm_mux_fops) == 0;
	if (!chrdev_ok)
		printk(KERN_ERR "QM_MUX[Err] : unable to get major %d for QM_MUX device \n", QM_MUX_MAJOR);
	mux_class = QM_CLASS_CREATE(QM_MUX_DEV_NAME);
	if (IS_ERR(mux_class)) {
		mux_class = NULL;
	} else {
		mux_device = device_create(mux_class, NULL, MKDEV(QM_MUX_MAJOR, QM_MUX_MINOR), NULL,
					   QM_MUX_DEV_NAME);
		if (IS_ERR(mux_device))
			mux_device = NULL;
	}
	mux_proc = proc_create("mux_message", 0666, NULL, &mux_proc_ops);
	if (!mux_proc)
		printk(KERN_ERR "MUX : create /proc/mux_message failed!\n");
	dev->algo_image_ready = 0;
	mux_setup(dev);
	qm_mux_timer_start(dev);
	/* Tells qm_mux_exit that there is a timer to stop. */
	dev->timer_on = 1;
	return 0;
}

static void __exit qm_mux_exit(void)
{
	struct qm_mux_dev *dev = &qm_mux_dev0;

	/* Nothing may call into the module once it is gone: the hooks first,
	 * then everything that runs on its own. */
	qm_mux_hooks_remove();
	if (dev->timer_on) {
		qm_mux_timer_stop(dev);
		dev->timer_on = 0;
	}
	if (dev->mux_thread2) {
		/* kthread_stop waits until the thread has returned, so neither thread runs when the
		   handles and mappings below are given up. */
		kthread_stop(dev->mux_thread2);
		dev->mux_thread2 = NULL;
	}
	if (dev->mux_thread) {
		kthread_stop(dev->mux_thread);
		dev->mux_thread = NULL;
	}
	qm_mux_motion_teardown(dev);
	if (mux_proc) {
		remove_proc_entry("mux_message", NULL);
		mux_proc = NULL;
	}
	/* The device belongs to the class and must go first. */
	if (mux_device) {
		device_destroy(mux_class, MKDEV(QM_MUX_MAJOR, QM_MUX_MINOR));
		mux_device = NULL;
	}
	if (mux_class) {
		class_destroy(mux_class);
		mux_class = NULL;
	}
	if (chrdev_ok) {
		unregister_chrdev(QM_MUX_MAJOR, QM_MUX_DEV_NAME);
		chrdev_ok = 0;
	}
	/* Withdrawn before the handles are closed, so the flag never promises a handle that is gone. */
	dev->handles_open = 0;
	if (dev->scaler_open_ok)
		tcc_scaler_release(&dev->scaler_inode, &dev->scaler_filp);
	if (dev->g2d_open_ok)
		tcc_grp_release(&dev->g2d_inode, &dev->g2d_filp);
	dev->scaler_open_ok = dev->g2d_open_ok = 0;
	/* Unmapped only now that the hooks, timer and threads that could reach these buffers have been
	   stopped. */
	if (dev->fb_grp_vbuf)
		QM_IOUNMAP(dev->fb_grp_vbuf);
	if (dev->fb_scaler_map)
		QM_IOUNMAP(dev->fb_scaler_map);
	if (dev->fb_video_map)
		QM_IOUNMAP(dev->fb_video_map);
	dev->fb_grp_vbuf = dev->fb_scaler_map = dev->fb_video_map = NULL;
	/* The locks go last, after everything that could still take them. */
	mutex_destroy(&dev->compose_lock);
	mutex_destroy(&dev->request_lock);
}

module_init(qm_mux_init);
module_exit(qm_mux_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("QM_MUX Driver");
