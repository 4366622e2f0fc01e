/* qm_mux: device interface, control file, module init and exit. */
#include "qm_mux.h"

int lcd_width = 480;
int lcd_height = 272;
int cvbs_gui;
module_param(lcd_width, int, 0);
module_param(lcd_height, int, 0);
module_param(cvbs_gui, int, 0);

s32 debug_msg = 1, algo_top_line, algo_bottom_line = 272;
s32 disp_on, dec_mode, mux_fps = 30, mux_rotation = 3, mux_flip_mode;
struct mux_lcd lcd;
struct mux_cvbs cvbs;
struct mux_onoff_rect mux_zoom, mux_full;
struct mux_rect jpeg_snap_in, jpeg_snap_out, gui_rect;
s32 snap_done, jpeg_snap_req, live_snap_req, algo_image_ready, gui_req;
s32 live_snap_refused;
u8 disp_refresh;
struct mux_disp mux_disp;
struct mux_out_ring mux_disp_out;
spinlock_t queue_push_lock;
struct mutex compose_lock;
static struct mutex request_lock;
u32 jpeg_buf[MUX_CHANNELS], _mmap_phy_buf, _mmap_buf_size;
u32 fb_scaler_pbuf[MUX_OUT_BUFS], fb_grp_pbuf, fb_video_pbuf[3];
u8 __iomem *fb_scaler_vbuf[MUX_OUT_BUFS];
static u8 __iomem *fb_grp_vbuf;
static u8 __iomem *fb_video_vbuf[3];
static u8 __iomem *fb_scaler_map, *fb_video_map;
s32 gui_page;
static struct inode scaler_inode, g2d_inode;
struct file scaler_filp, g2d_filp;
int mux_handles_open;
static int scaler_open_ok, g2d_open_ok;

static struct task_struct *mux_thread, *mux_thread2;
static struct class *mux_class;
static struct device *mux_device;
static struct proc_dir_entry *mux_proc;
static int chrdev_ok, timer_on;
/* Sizes the GUI pages and the 2D work buffer were laid out for. */
static s32 load_w, load_h;

static const char proc_usage[] = "usage : echo e(enable)/d(disable) > /proc/mux_message\n";

/* ------------------------------------------------------------ helpers */

static int get_arg(void *dst, unsigned long arg, unsigned long n)
{
	return copy_from_user(dst, (const void __user *)arg, n) ? -EFAULT : 0;
}

static int put_s32(unsigned long arg, s32 v)
{
	return copy_to_user((void __user *)arg, &v, sizeof v) ? -EFAULT : 0;
}

/* Layout pause: composition and output stop while the layout changes. */
static s32 pause_begin(const char *line)
{
	s32 saved = READ_ONCE(disp_on);

	WRITE_ONCE(disp_on, 0);
	if (line)
		MUX_DBG("MUX-DEBUG : %s\n", line);
	msleep(40);
	return saved;
}

static void current_output(s32 *w, s32 *h)
{
	if (!mux_output_size(w, h)) {
		*w = lcd.width;
		*h = lcd.heigth;
	}
}

static int origin_inside(s32 x, s32 y)
{
	s32 w, h;

	current_output(&w, &h);
	return x >= 0 && y >= 0 && x < w && y < h;
}

/* A PIP size no picture can hold is refused: it would overflow the even
 * rounding and the 16-bit scaler window. */
static int pip_size_ok(s32 w, s32 h)
{
	return w >= 0 && h >= 0 && w <= MUX_FRAME_MAX_W && h <= MUX_FRAME_MAX_H;
}

static int output_fits(s32 w, s32 h)
{
	return w > 0 && h > 0 && w <= 1920 && h <= 1088 &&
	       (u32)(w * h) + (u32)(w * h) / 2 <= MUX_OUT_BUF_SIZE;
}

static int zoom_valid(const struct mux_scale_rect *z)
{
	if (!z->src.w && !z->src.h && !z->dst.w && !z->dst.h)
		return 1;
	return z->src.x < MUX_FRAME_MAX_W && z->src.y < MUX_FRAME_MAX_H && origin_inside(z->dst.x, z->dst.y);
}

/* Layout changes are made under compose_lock, so that no composition
 * sees half of one. */
static void zoom_clear(void)
{
	mutex_lock(&compose_lock);
	memset(&mux_zoom, 0, sizeof mux_zoom);
	memset(&mux_full, 0, sizeof mux_full);
	mutex_unlock(&compose_lock);
}

static void zoom_apply(const struct mux_scale_rect *z)
{
	if (!z->src.w && !z->src.h && !z->dst.w && !z->dst.h) {
		zoom_clear();
		return;
	}
	mutex_lock(&compose_lock);
	mux_zoom.x = z->src.x;
	mux_zoom.y = z->src.y;
	mux_zoom.w = MUX_EVEN(z->src.w);
	mux_zoom.h = MUX_EVEN(z->src.h);
	mux_zoom.on = 1;
	mux_full.x = z->dst.x;
	mux_full.y = z->dst.y;
	mux_full.w = MUX_EVEN(z->dst.w);
	mux_full.h = MUX_EVEN(z->dst.h);
	mux_full.on = 1;
	mutex_unlock(&compose_lock);
}

/* The hooks and the timer read the mode and channels without the lock. */
static void layout_set(const struct mux_disp *d)
{
	mutex_lock(&compose_lock);
	WRITE_ONCE(mux_disp.mode, d->mode);
	WRITE_ONCE(mux_disp.ch[0], d->ch[0]);
	WRITE_ONCE(mux_disp.ch[1], d->ch[1]);
	mux_disp.pad = d->pad;
	mux_disp.x = d->x;
	mux_disp.y = d->y;
	mux_disp.w = d->w;
	mux_disp.h = d->h;
	mutex_unlock(&compose_lock);
}

static void layout_full_main(u8 main_ch)
{
	mutex_lock(&compose_lock);
	WRITE_ONCE(mux_disp.mode, MUX_MODE_FULL);
	WRITE_ONCE(mux_disp.ch[0], main_ch);
	mutex_unlock(&compose_lock);
}

static void refresh_main(void)
{
	unsigned long flags = 0;

	spin_lock_irqsave(&queue_push_lock, flags);
	disp_refresh |= 1 << mux_disp.ch[0];
	spin_unlock_irqrestore(&queue_push_lock, flags);
}

static void clear_output_buffers(void)
{
	s32 w = lcd.onoff ? lcd.width : cvbs.width;
	s32 h = lcd.onoff ? lcd.heigth : cvbs.height;
	u32 y = (u32)(w * h), c = y / 2;
	int i;

	if (w <= 0 || h <= 0)
		return;
	if (y + c > MUX_OUT_BUF_SIZE) {
		y = MUX_OUT_BUF_SIZE * 2 / 3;
		c = MUX_OUT_BUF_SIZE - y;
	}
	/* Not under a composition still writing a buffer. */
	mutex_lock(&compose_lock);
	for (i = 0; i < MUX_OUT_BUFS; i++) {
		if (!fb_scaler_vbuf[i])
			continue;
		memset(fb_scaler_vbuf[i], 0, y);
		memset(fb_scaler_vbuf[i] + y, 128, c);
	}
	mutex_unlock(&compose_lock);
}

static void lcd_path(int on)
{
	void *layer = MUX_VIDEO_LAYER(lcd.disp);

	WRITE_ONCE(lcd.onoff, 0);
	if (!on) {
		msleep(50);
		VIOC_RDMA_SetImageDisable(layer);
		VIOC_WMIX_SetUpdate(MUX_MIXER(lcd.disp));
		MUX_DBG("MUX-DEBUG : IOCTL_SET_MUX_LCD_ONOFF - LCD OFF\n");
		return;
	}
	WRITE_ONCE(cvbs.onoff, 0);
	msleep(50);
	VIOC_WMIX_SetPosition(MUX_MIXER(lcd.disp), 2, 0, 0);
	if (mux_rotation == 0 || mux_rotation == 2) {
		printk(KERN_INFO ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
		printk(KERN_INFO "lcd.width = %d\n", lcd.width);
		printk(KERN_INFO "lcd.heigth = %d\n", lcd.heigth);
		VIOC_RDMA_SetImageSize(layer, lcd.width, lcd.heigth);
		VIOC_RDMA_SetImageOffset(layer, lcd.fmt, lcd.width);
	} else {
		VIOC_RDMA_SetImageSize(layer, lcd.heigth, lcd.width);
		VIOC_RDMA_SetImageOffset(layer, lcd.fmt, lcd.heigth);
	}
	VIOC_RDMA_SetImageFormat(layer, lcd.fmt);
	VIOC_RDMA_SetImageY2REnable(layer, 1);
	WRITE_ONCE(lcd.onoff, 1);
	mux_pipeline_reset();
	MUX_DBG("MUX-DEBUG : IOCTL_SET_MUX_LCD_ONOFF - LCD ON\n");
}

static void cvbs_path(int on)
{
	void *layer = MUX_VIDEO_LAYER(cvbs.disp);
	void *mix = MUX_MIXER(cvbs.disp);
	unsigned int w = 0, h = 0;

	WRITE_ONCE(cvbs.onoff, 0);
	if (!on)
		return;
	WRITE_ONCE(lcd.onoff, 0);
	msleep(50);
	VIOC_RDMA_SetImageDisable(MUX_VIDEO_LAYER(lcd.disp));
	VIOC_WMIX_SetUpdate(MUX_MIXER(lcd.disp));
	VIOC_DISP_GetSize(MUX_DISP_CTRL(cvbs.disp), &w, &h);
	mutex_lock(&compose_lock);
	cvbs.width = w;
	cvbs.height = h;
	mutex_unlock(&compose_lock);
	VIOC_WMIX_SetPosition(mix, 2, 0, 1);
	VIOC_RDMA_SetImageY2REnable(layer, 1);
	VIOC_RDMA_SetImageY2RMode(layer, 0);
	VIOC_RDMA_SetImageOffset(layer, cvbs.fmt, cvbs.width);
	VIOC_RDMA_SetImageFormat(layer, cvbs.fmt);
	VIOC_RDMA_SetImageScale(layer, 0, 0);
	VIOC_RDMA_SetImageSize(layer, cvbs.width, cvbs.height);
	VIOC_RDMA_SetImageIntl(layer, 0);
	VIOC_WMIX_SetPosition(mix, 2, 0, 1);
	WRITE_ONCE(cvbs.onoff, 1);
	mux_pipeline_reset();
	MUX_DBG("MUX-DEBUG : IOCTL_SET_MUX_CVBS_ONOFF - CVBS ON\n");
}

/* ------------------------------------------------------------- ioctl */

static int jpeg_slot_fits(const struct mux_frame *f)
{
	s32 w = f->width, h = f->height;

	return w > 0 && h > 0 && w <= MUX_FRAME_MAX_W && h <= MUX_FRAME_MAX_H &&
	       (u32)(w * h) + (u32)(w * h) / 2 <= MUX_JPEG_BUF_SIZE;
}

/* Composes a JPEG-capture slot full-screen; 0 when it holds no picture. */
static int compose_still(int ch, struct mux_frame *f)
{
	mux_jpeg_slot_get(ch, f);
	if (!f->y)
		return 0;
	mux_compose(f, NULL);
	mux_jpeg_slot_put_height(ch, f);
	return 1;
}

static long ioctl_jpeg(unsigned long arg)
{
	struct mux_frame f[MUX_CHANNELS], still;
	unsigned long flags = 0;
	int i, main_ch = 0, sub_ch = mux_disp.ch[1];

	if (get_arg(f, arg, sizeof f))
		return -EFAULT;
	if (!jpeg_slot_fits(&f[main_ch]))
		return -EINVAL;
	printk(KERN_INFO "IOCTL_SET_MUX_JPEG\n");
	layout_full_main(main_ch);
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
			s->y = jpeg_buf[i];
		}
		s->u = s->y ? s->y + wh : 0;
		s->v = s->y ? s->u + wh / 4 : 0;
	}
	spin_lock_irqsave(&queue_push_lock, flags);
	memcpy(mux_jpeg_frame, f, sizeof f);
	spin_unlock_irqrestore(&queue_push_lock, flags);
	compose_still(main_ch, &still);
	return 0;
}

static long ioctl_motion(unsigned long arg)
{
	struct motion_param p[MUX_CHANNELS];
	unsigned long flags = 0;
	int i;

	if (get_arg(p, arg, sizeof p))
		return -EFAULT;
	for (i = 0; i < MUX_CHANNELS; i++)
		if (!mux_motion_param_valid(&p[i]))
			return -EINVAL;
	spin_lock_irqsave(&motion_lock, flags);
	memcpy(PARAM, p, sizeof p);
	spin_unlock_irqrestore(&motion_lock, flags);
	printk(KERN_INFO "IOCTL_SET_MUX_MOTION\n");
	return 0;
}

static long ioctl_motion_control(unsigned long arg)
{
	struct motion_control c[MUX_CHANNELS];
	unsigned long flags = 0;
	int i;

	if (get_arg(c, arg, sizeof c))
		return -EFAULT;
	for (i = 0; i < MUX_CHANNELS; i++)
		if (c[i].level >= MUX_MOTION_LEVELS)
			return -EINVAL;
	spin_lock_irqsave(&motion_lock, flags);
	for (i = 0; i < MUX_CHANNELS; i++)
		MOTION[i].enable = 0;
	spin_unlock_irqrestore(&motion_lock, flags);
	printk(KERN_INFO "IOCTL_SET_MUX_MOTION_CONTROL\n");
	spin_lock_irqsave(&motion_lock, flags);
	memcpy(MOTION, c, sizeof c);
	spin_unlock_irqrestore(&motion_lock, flags);
	for (i = 0; i < MUX_CHANNELS; i++)
		mux_motion_thresholds(i);
	return 0;
}

static long mux_request(unsigned int cmd, unsigned long arg)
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
		saved = pause_begin("IOCTL_SET_MUX_LIVE");
		WRITE_ONCE(dec_mode, 0);
		WRITE_ONCE(mux_fps, 30);
		mux_pipeline_reset();
		WRITE_ONCE(disp_on, saved);
		return 0;

	case IOCTL_SET_MUX_DEC:
		saved = READ_ONCE(disp_on);
		WRITE_ONCE(disp_on, 0);
		printk(KERN_INFO "IOCTL_SET_MUX_DEC\n");
		msleep(40);
		WRITE_ONCE(dec_mode, 1);
		mux_pipeline_reset();
		layout_full_main(0);
		WRITE_ONCE(disp_on, saved);
		return 0;

	case IOCTL_SET_MUX_JPEG:
		return ioctl_jpeg(arg);

	case IOCTL_GET_MUX_JPEG_SNAP_DONE: {
		s32 done;

		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		done = READ_ONCE(snap_done);
		if (put_s32(arg, done))
			return -EFAULT;
		if (v == done) {
			spin_lock_irqsave(&queue_push_lock, flags);
			WRITE_ONCE(snap_done, snap_done & ~done);
			spin_unlock_irqrestore(&queue_push_lock, flags);
		}
		return 0;
	}

	case IOCTL_SET_MUX_FPS:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		WRITE_ONCE(mux_fps, v);
		printk(KERN_INFO "IOCTL_SET_MUX_FPS = %dfps\n", v);
		return 0;

	case IOCTL_SET_MUX_LIVE_SNAP:
		spin_lock_irqsave(&queue_push_lock, flags);
		WRITE_ONCE(live_snap_req, 1);
		live_snap_refused = 0;
		spin_unlock_irqrestore(&queue_push_lock, flags);
		return 0;

	case IOCTL_GET_MUX_LIVE_SNAP_DONE:
		return put_s32(arg, READ_ONCE(live_snap_req) == 1 ? 0 : 1);

	case IOCTL_SET_MUX_JPEG_SNAP:
		if (get_arg(&sr, arg, sizeof sr))
			return -EFAULT;
		if (sr.dst.w > MUX_SNAP_MAX_W || sr.dst.h > MUX_SNAP_MAX_H) {
			printk(KERN_ERR "JPEG_SNAP_OUT Size Error!!! - (%dx%d)\n", sr.dst.w, sr.dst.h);
			return -EINVAL;
		}
		mutex_lock(&compose_lock);
		jpeg_snap_in = sr.src;
		jpeg_snap_out.x = 0;
		jpeg_snap_out.y = 0;
		jpeg_snap_out.w = sr.dst.w;
		jpeg_snap_out.h = sr.dst.h;
		mutex_unlock(&compose_lock);
		return 0;

	case IOCTL_SET_MUX_JPEG_ZOOM:
		if (get_arg(&sr, arg, sizeof sr))
			return -EFAULT;
		if (!zoom_valid(&sr))
			return -EINVAL;
		saved = pause_begin("IOCTL_SET_MUX_JPEG_ZOOM");
		zoom_apply(&sr);
		WRITE_ONCE(disp_on, saved);
		if (!compose_still(mux_disp.ch[0], &still))
			printk(KERN_ERR "JPEG_IMAGE_BUFFER is NULL!!!!!\n");
		return 0;

	case IOCTL_SET_MUX_DISP:
		if (get_arg(&d, arg, sizeof d))
			return -EFAULT;
		if (d.mode > MUX_MODE_PIP || d.ch[0] >= MUX_CHANNELS || d.ch[1] >= MUX_CHANNELS ||
		    !pip_size_ok(d.w, d.h) || !origin_inside(d.x, d.y))
			return -EINVAL;
		saved = pause_begin("IOCTL_SET_MUX_DISP");
		d.w = MUX_EVEN(d.w);
		d.h = MUX_EVEN(d.h);
		layout_set(&d);
		MUX_DBG("MUX-DEBUG : mux_disp.mode = %s\n", d.mode == MUX_MODE_FULL ? "FULL" : "PIP");
		MUX_DBG("MUX-DEBUG : mux_disp.ch = %d, %d\n", d.ch[0], d.ch[1]);
		MUX_DBG("MUX-DEBUG : mux_disp.pip = %d,%d -> %d x %d\n", d.x, d.y, d.w, d.h);
		WRITE_ONCE(disp_on, saved);
		return 0;

	case IOCTL_SET_MUX_DISP_FULL:
		if (get_arg(&r, arg, sizeof r))
			return -EFAULT;
		if (!origin_inside(r.x, r.y))
			return -EINVAL;
		saved = pause_begin("IOCTL_SET_MUX_DISP_FULL");
		mutex_lock(&compose_lock);
		mux_full.x = r.x;
		mux_full.y = r.y;
		mux_full.w = MUX_EVEN(r.w);
		mux_full.h = MUX_EVEN(r.h);
		mux_full.on = 1;
		mutex_unlock(&compose_lock);
		MUX_DBG("MUX-DEBUG : Display FULL = %d,%d -> %d x %d\n", mux_full.x, mux_full.y,
			mux_full.w, mux_full.h);
		WRITE_ONCE(disp_on, saved);
		return 0;

	case IOCTL_SET_MUX_DISP_PIP:
		if (get_arg(&r, arg, sizeof r))
			return -EFAULT;
		if (!pip_size_ok(r.w, r.h) || !origin_inside(r.x, r.y))
			return -EINVAL;
		saved = pause_begin(NULL);
		mutex_lock(&compose_lock);
		mux_disp.x = r.x;
		mux_disp.y = r.y;
		mux_disp.w = MUX_EVEN(r.w);
		mux_disp.h = MUX_EVEN(r.h);
		mutex_unlock(&compose_lock);
		MUX_DBG("MUX-DEBUG : Display PIP  = %d,%d -> %d x %d\n", mux_disp.x, mux_disp.y,
			mux_disp.w, mux_disp.h);
		WRITE_ONCE(disp_on, saved);
		return 0;

	case IOCTL_SET_MUX_DISP_RESERVED:
		return 0;

	case IOCTL_SET_MUX_ZOOM:
		if (get_arg(&sr, arg, sizeof sr))
			return -EFAULT;
		if (!zoom_valid(&sr))
			return -EINVAL;
		saved = pause_begin("IOCTL_SET_MUX_ZOOM");
		zoom_apply(&sr);
		WRITE_ONCE(disp_on, saved);
		refresh_main();
		return 0;

	case IOCTL_SET_MUX_PAUSE:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		WRITE_ONCE(disp_on, v == 0 ? 1 : 0);
		return 0;

	case IOCTL_SET_MUX_ZOOMOUT:
		saved = pause_begin("IOCTL_SET_MUX_ZOOMOUT");
		zoom_clear();
		WRITE_ONCE(disp_on, saved);
		refresh_main();
		return 0;

	case IOCTL_SET_MUX_LCD_ONOFF:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		lcd_path(v != 0);
		return 0;

	case IOCTL_SET_MUX_CVBS_ONOFF:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		cvbs_path(v != 0);
		return 0;

	case IOCTL_SET_MUX_DISP_ONOFF:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		WRITE_ONCE(disp_on, v);
		msleep(50);
		if (v) {
			printk(KERN_INFO "IOCTL_SET_MUX_DISP_ONOFF - DISP ON\n");
		} else {
			printk(KERN_INFO "IOCTL_SET_MUX_DISP_ONOFF - DISP OFF\n");
			clear_output_buffers();
			printk(KERN_INFO "-> VIDEO BUFFER CLEAR.\n");
			mux_pipeline_reset();
		}
		return 0;

	case IOCTL_SET_MUX_ROTATE:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		if (v < 0 || v > 3)
			return -EINVAL;
		mutex_lock(&compose_lock);
		mux_rotation = v;
		mutex_unlock(&compose_lock);
		printk(KERN_INFO "IOCTL_SET_MUX_ROTATE = %d\n", v);
		printk(KERN_INFO "ROTATE %d\n", v * 90);
		return 0;

	case IOCTL_SET_MUX_CVBS_RES:
		if (get_arg(&r, arg, sizeof r))
			return -EFAULT;
		if (!output_fits(r.w, r.h))
			return -EINVAL;
		mutex_lock(&compose_lock);
		cvbs.width = r.w;
		cvbs.height = r.h;
		mutex_unlock(&compose_lock);
		printk(KERN_INFO "IOCTL_SET_MUX_CVBS_RES = %dx%d\n", r.w, r.h);
		WRITE_ONCE(mux_fps, r.h == 576 ? 25 : 30);
		return 0;

	case IOCTL_SET_MUX_LCD_RES:
		if (get_arg(&r, arg, sizeof r))
			return -EFAULT;
		/* The GUI pages and the 2D work buffer were laid out at load. */
		if (!output_fits(r.w, r.h) || (u32)r.w * r.h > (u32)(load_w * load_h))
			return -EINVAL;
		mutex_lock(&compose_lock);
		lcd.width = r.w;
		lcd.heigth = r.h;
		mutex_unlock(&compose_lock);
		printk(KERN_INFO "####################IOCTL_SET_MUX_LCD_RES lcd.width = %d\n", lcd.width);
		printk(KERN_INFO "####################IOCTL_SET_MUX_LCD_RES lcd.height = %d\n", lcd.heigth);
		return 0;

	case IOCTL_SET_MUX_GUI_ROTATE:
		if (get_arg(&r, arg, sizeof r))
			return -EFAULT;
		mutex_lock(&compose_lock);
		w = lcd.width;
		h = lcd.heigth;
		mutex_unlock(&compose_lock);
		if ((s32)r.x + r.w > w || (s32)r.y + r.h > h)
			return -EINVAL;
		spin_lock_irqsave(&queue_push_lock, flags);
		gui_rect = r;
		spin_unlock_irqrestore(&queue_push_lock, flags);
		WRITE_ONCE(gui_req, 1);
		for (i = 0; i < 60 && READ_ONCE(gui_req); i++)
			msleep(5);
		if (READ_ONCE(gui_req))
			printk(KERN_ERR "IOCTL_SET_MUX_GUI_ROTATE Time out!!!!! 300ms over!!!\n");
		return 0;

	case IOCTL_SET_MUX_DEBUG_MSG:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		WRITE_ONCE(debug_msg, v);
		printk(KERN_INFO "IOCTL_SET_MUX_DEBUG_MSG = %s\n", v ? "ON" : "OFF");
		return 0;

	case IOCTL_SET_MUX_MOTION:
		return ioctl_motion(arg);

	case IOCTL_SET_MUX_MOTION_CONTROL:
		return ioctl_motion_control(arg);

	case IOCTL_GET_MUX_MOTION_DETECT:
		return put_s32(arg, (s32)mux_motion_wait());

	case IOCTL_SET_MUX_ALGO_IMAGE_RELEASE:
		WRITE_ONCE(algo_image_ready, 0);
		return 0;

	case IOCTL_GET_MUX_ALGO_IMAGE_READY:
		return put_s32(arg, READ_ONCE(algo_image_ready));

	case IOCTL_SET_MUX_ALGO_TOP_LINE:
	case IOCTL_SET_MUX_ALGO_BOTTOM_LINE:
		if (get_arg(&v, arg, sizeof v))
			return -EFAULT;
		if (cmd == IOCTL_SET_MUX_ALGO_TOP_LINE)
			algo_top_line = v;
		else
			algo_bottom_line = v;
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
	long r;

	(void)filp;
	if (cmd == IOCTL_GET_MUX_MOTION_DETECT || cmd == IOCTL_SET_MUX_GUI_ROTATE)
		return mux_request(cmd, arg);
	mutex_lock(&request_lock);
	r = mux_request(cmd, arg);
	mutex_unlock(&request_lock);
	return r;
}

/* ------------------------------------------------------ open/close/mmap */

static int qm_mux_open(struct inode *inode, struct file *filp)
{
	MUX_DBG("MUX-DEBUG : [QM_MUX Driver :  OPEN OK]\n");
	return 0;
}

/* The scaler and 2D handles stay open for the module's life: composition
 * goes on in the kernel threads whether or not the device is open. */
static int qm_mux_release(struct inode *inode, struct file *filp)
{
	return 0;
}

static int qm_mux_mmap(struct file *filp, struct vm_area_struct *vma)
{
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
	vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
	if (remap_pfn_range(vma, vma->vm_start, pm.base >> PAGE_SHIFT, len, vma->vm_page_prot)) {
		printk(KERN_ERR "[QM_MUX Driver : remap_pfn_range FAILED]\n");
		return -EAGAIN;
	}
	WRITE_ONCE(jpeg_buf[0], pm.base);
	WRITE_ONCE(jpeg_buf[2], pm.base);
	WRITE_ONCE(jpeg_buf[1], pm.base + MUX_JPEG_BUF_SIZE);
	WRITE_ONCE(jpeg_buf[3], pm.base + MUX_JPEG_BUF_SIZE);
	_mmap_phy_buf = pm.base;
	_mmap_buf_size = MUX_JPEG_BUF_SIZE;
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
	return simple_read_from_buffer(buf, count, ppos, proc_usage, sizeof proc_usage - 1);
}

static ssize_t mux_proc_write(struct file *f, const char __user *buf, size_t count, loff_t *ppos)
{
	char c;

	if (!count || copy_from_user(&c, buf, 1))
		return -EFAULT;
	if (c == 'e') {
		WRITE_ONCE(debug_msg, 1);
		printk(KERN_INFO "MUX : Setting Debug Mode to %s\n", "Enable");
	} else if (c == 'd') {
		WRITE_ONCE(debug_msg, 0);
	} else {
		return -EFAULT;
	}
	return count;
}

QM_PROC_OPS(mux_proc_ops, mux_proc_read, mux_proc_write);

/* ---------------------------------------------------------- init, exit */

static u8 __iomem *map_region(const char *name, u32 offset, u32 need, u32 *phys)
{
	struct qm_pmap pm;
	u8 __iomem *p;

	*phys = 0;
	if (pmap_get_info(name, &pm) < 0 || pm.size < offset + need) {
		printk(KERN_ERR "QM_MUX[Err] : reserved memory %s missing or too small\n", name);
		return NULL;
	}
	p = QM_IOREMAP(pm.base + offset, need);
	if (p)
		*phys = pm.base + offset;
	return p;
}

static void state_defaults(void)
{
	int i;

	/* A plain load: out-of-range sizes fall back to the panel default. */
	if (!output_fits(lcd_width, lcd_height)) {
		printk(KERN_ERR "QM_MUX[Err] : lcd %dx%d unsupported, using 480x272\n", lcd_width, lcd_height);
		lcd_width = 480;
		lcd_height = 272;
	}
	load_w = lcd_width;
	load_h = lcd_height;
	debug_msg = 1;
	algo_top_line = 0;
	algo_bottom_line = 272;
	disp_on = 0;
	dec_mode = 0;
	mux_rotation = 3;
	mux_flip_mode = 0;
	lcd.onoff = 1;
	lcd.disp = 0;
	lcd.fmt = 24;
	lcd.width = lcd_width;
	lcd.heigth = lcd_height;
	cvbs.onoff = 0;
	cvbs.disp = 1;
	cvbs.fmt = 24;
	cvbs.width = 720;
	cvbs.height = 576;
	mux_fps = 30;
	memset(&mux_zoom, 0, sizeof mux_zoom);
	mux_zoom.w = lcd_width / 2;
	mux_zoom.h = lcd_height / 2;
	mux_full = mux_zoom;
	jpeg_snap_in.x = 0;
	jpeg_snap_in.y = 0;
	jpeg_snap_in.w = lcd_width;
	jpeg_snap_in.h = lcd_height;
	jpeg_snap_out = jpeg_snap_in;
	gui_rect = jpeg_snap_in;
	mux_disp.mode = MUX_MODE_FULL;
	mux_disp.ch[0] = 0;
	mux_disp.ch[1] = 1;
	mux_disp.pad = 0;
	mux_disp.x = lcd_width / 2;
	mux_disp.y = lcd_height / 2;
	mux_disp.w = lcd_width / 2;
	mux_disp.h = lcd_height / 2;
	vsync_tick = 0;
	shown_cnt = 0;
	memset(&mux_disp_out, 0, sizeof mux_disp_out);
	memset(mux_cur_frame, 0, sizeof mux_cur_frame);
	memset(mux_queue, 0, sizeof mux_queue);
	memset(mux_jpeg_frame, 0, sizeof mux_jpeg_frame);
	mux_queueing_push = mux_queueing_pop = mux_queueing_valid = queue_ch_mask = 0;
	snap_done = jpeg_snap_req = live_snap_req = gui_req = 0;
	live_snap_refused = 0;
	disp_refresh = 0;
	gui_page = 0;
	for (i = 0; i < MUX_CHANNELS; i++)
		jpeg_buf[i] = 0;
	_mmap_phy_buf = 0;
	_mmap_buf_size = 0;
	mux_cnt[0] = mux_cnt[1] = mux_pop[0] = mux_pop[1] = 0;
	mux_vsync = 0;
	rcam_silent = 0;
}

static int mux_setup(void)
{
	u32 wh, base;
	int i;

	state_defaults();
	mux_motion_early();
	wh = (u32)(lcd_width * lcd_height);

	fb_video_map = map_region("fb_video", 0, 6 * wh, &base);
	fb_video_pbuf[0] = base;
	fb_video_pbuf[1] = base ? base + 4 * wh : 0;
	fb_video_pbuf[2] = base ? base + 2 * wh : 0;
	fb_video_vbuf[0] = fb_video_map;
	fb_video_vbuf[1] = fb_video_map ? fb_video_map + 4 * wh : NULL;
	fb_video_vbuf[2] = fb_video_map ? fb_video_map + 2 * wh : NULL;

	fb_scaler_map = map_region("fb_scale", 0, MUX_OUT_BUFS * MUX_OUT_BUF_SIZE, &base);
	printk(KERN_INFO " ++++++ fb_scaler : pbuf = %08X\n", base);
	printk(KERN_INFO " ++++++ fb_scaler : size = %08X\n", MUX_OUT_BUFS * MUX_OUT_BUF_SIZE);
	for (i = 0; i < MUX_OUT_BUFS; i++) {
		fb_scaler_pbuf[i] = base ? base + i * MUX_OUT_BUF_SIZE : 0;
		fb_scaler_vbuf[i] = fb_scaler_map ? fb_scaler_map + i * MUX_OUT_BUF_SIZE : NULL;
	}
	if (fb_scaler_map)
		memset(fb_scaler_map, 0, MUX_OUT_BUFS * MUX_OUT_BUF_SIZE);

	fb_grp_vbuf = map_region("fb_g2d0", 4 * wh, 4 * wh, &fb_grp_pbuf);

	spin_lock_init(&queue_push_lock);
	mutex_init(&compose_lock);
	mux_hooks_install();

	scaler_open_ok = tcc_scaler_open(&scaler_inode, &scaler_filp) >= 0;
	g2d_open_ok = tcc_grp_open(&g2d_inode, &g2d_filp) >= 0;
	mux_handles_open = scaler_open_ok && g2d_open_ok && fb_scaler_pbuf[0] && fb_grp_pbuf;
	if (!mux_handles_open)
		printk(KERN_ERR "QM_MUX[Err] : scaler or 2D engine unavailable, nothing is composed\n");

	if (cvbs_gui)
		mux_cvbs_gui_setup();

	mux_thread = kthread_run(qm_mux_thread, NULL, "qm_mux_thread");
	if (IS_ERR(mux_thread)) {
		mux_thread = NULL;
		printk(KERN_ERR "QM_MUX[Err] : unable to create thread!! - Mux processing\n");
		return -1;
	}
	mux_thread2 = kthread_run(qm_mux_thread2, NULL, "qm_mux_thread2");
	if (IS_ERR(mux_thread2)) {
		mux_thread2 = NULL;
		printk(KERN_ERR "QM_MUX[Err] : unable to create thread!! - Mux queueing\n");
		return -1;
	}
	mux_motion_setup();
	return 0;
}

static int __init qm_mux_init(void)
{
	printk(KERN_INFO "### QM MUX Driver Ver 2.4.2 2014-03-24 ###\n");
	mutex_init(&request_lock);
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
	algo_image_ready = 0;
	mux_setup();
	mux_timer_start();
	timer_on = 1;
	return 0;
}

static void __exit qm_mux_exit(void)
{
	/* Nothing may call into the module once it is gone: the hooks first,
	 * then everything that runs on its own. */
	mux_hooks_remove();
	if (timer_on) {
		mux_timer_stop();
		timer_on = 0;
	}
	if (mux_thread2) {
		kthread_stop(mux_thread2);
		mux_thread2 = NULL;
	}
	if (mux_thread) {
		kthread_stop(mux_thread);
		mux_thread = NULL;
	}
	mux_motion_teardown();
	if (mux_proc) {
		remove_proc_entry("mux_message", NULL);
		mux_proc = NULL;
	}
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
	mux_handles_open = 0;
	if (scaler_open_ok)
		tcc_scaler_release(&scaler_inode, &scaler_filp);
	if (g2d_open_ok)
		tcc_grp_release(&g2d_inode, &g2d_filp);
	scaler_open_ok = g2d_open_ok = 0;
	if (fb_grp_vbuf)
		QM_IOUNMAP(fb_grp_vbuf);
	if (fb_scaler_map)
		QM_IOUNMAP(fb_scaler_map);
	if (fb_video_map)
		QM_IOUNMAP(fb_video_map);
	fb_grp_vbuf = fb_scaler_map = fb_video_map = NULL;
	mutex_destroy(&compose_lock);
	mutex_destroy(&request_lock);
}

module_init(qm_mux_init);
module_exit(qm_mux_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("QM_MUX Driver");
