/* Simulated platform under qm_mux: reserved memory, scaler, 2D engine,
 * display blocks, vertical sync and the report device. */
#define _GNU_SOURCE
#include "../qm_mux.h"
#include "mux_sim.h"

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#undef jiffies

/* Plays the hardware around the module on the CPU, in the thread that calls it. Requests carry
   fake physical addresses, which the mem table turns into host pointers before any pixel is
   touched; display settings are only stored, for tests and the PNG writer to read back.
   mux_sim_load prepares memory, parameters and the sync thread before it runs the module's init,
   and mux_sim_unload undoes this in the opposite order. sim_lock is not recursive: functions
   ending in _locked expect it held, and address lookups take it themselves, so they must be called
   without it. */
static pthread_mutex_t sim_lock = PTHREAD_MUTEX_INITIALIZER;

/* ------------------------------------------------------ reserved memory */

#define MAX_MEM 128
#define PHYS_BASE 0x20000000u

/* A slot is in use while ptr is set. An empty name marks a plain allocation, a filled one a region
   that mux_sim_mem_free leaves alone. */
struct mem_ent {
	char name[16];
	u32 phys;
	u32 size;
	u8 *ptr;
};
static struct mem_ent mem[MAX_MEM];
/* Only ever grows: an address is not handed out again after a free, so a stale one keeps failing
   to resolve. */
static u32 phys_next = PHYS_BASE;

/* Takes the first free slot; the caller holds sim_lock. A size of 0 still gets one page. The first
   request, for 130560 bytes, gets 0x20000 bytes at 0x20000000, and the next one starts at
   0x20021000, past the guard page. */
static void *mem_alloc_locked(const char *name, size_t size, u32 *phys)
{
	int i;
	u32 span = (u32)PAGE_ALIGN(size ? size : 1);

	/* The sum is done in 64 bits so that it cannot wrap. The upper limit keeps memory below the
	   register-block addresses of the display code, which start with 0xF3. */
	if (size > 0x10000000u || (u64)phys_next + span + PAGE_SIZE > 0xF0000000ull)
		return NULL;
	for (i = 0; i < MAX_MEM; i++)
		if (!mem[i].ptr) {
			/* aligned_alloc wants a size that is a multiple of the alignment, which span is after
			   PAGE_ALIGN. */
			u8 *p = aligned_alloc(PAGE_SIZE, span);

			if (!p)
				return NULL;
			memset(p, 0, span);
			snprintf(mem[i].name, sizeof mem[i].name, "%s", name ? name : "");
			mem[i].phys = phys_next;
			mem[i].size = span;
			mem[i].ptr = p;
			/* A guard page between allocations keeps stray addresses unresolved. */
			phys_next += span + PAGE_SIZE;
			*phys = mem[i].phys;
			return p;
		}
	return NULL;
}

void *mux_sim_mem_alloc(size_t size, uint32_t *phys)
{
	void *p;

	pthread_mutex_lock(&sim_lock);
	p = mem_alloc_locked(NULL, size, phys);
	pthread_mutex_unlock(&sim_lock);
	return p;
}

/* Clearing the whole record also frees the slot, as its ptr becomes null. An address that is
   unknown, inside an allocation or owned by a named region is ignored. */
void mux_sim_mem_free(uint32_t phys)
{
	int i;

	pthread_mutex_lock(&sim_lock);
	for (i = 0; i < MAX_MEM; i++)
		if (mem[i].ptr && mem[i].phys == phys && !mem[i].name[0]) {
			free(mem[i].ptr);
			memset(&mem[i], 0, sizeof mem[i]);
		}
	pthread_mutex_unlock(&sim_lock);
}

void *mux_sim_phys_to_virt(uint32_t phys, size_t len)
{
	void *p = NULL;
	int i;

	pthread_mutex_lock(&sim_lock);
	/* The end is compared in 64 bits, so a range near the top of the 32-bit space cannot wrap into
	   a match. Sizes are page-rounded: in a one-page entry at 0x20000000, address 0x20000800
	   resolves with length 0x800 but not with 0x801. */
	for (i = 0; i < MAX_MEM; i++)
		if (mem[i].ptr && phys >= mem[i].phys && (u64)phys + len <= (u64)mem[i].phys + mem[i].size) {
			p = mem[i].ptr + (phys - mem[i].phys);
			break;
		}
	pthread_mutex_unlock(&sim_lock);
	return p;
}

static void *shim_p2v(u32 phys, unsigned long len)
{
	return mux_sim_phys_to_virt(phys, len);
}

static struct mem_ent *region_find_locked(const char *name)
{
	int i;

	for (i = 0; i < MAX_MEM; i++)
		if (mem[i].ptr && mem[i].name[0] && !strcmp(mem[i].name, name))
			return &mem[i];
	return NULL;
}

/* Regions keep their memory across loads (the recorder's mapping stays
 * valid); one that is too small for the new parameters is replaced. */
static void region_ensure(const char *name, u32 size)
{
	struct mem_ent *e;
	u32 phys;

	pthread_mutex_lock(&sim_lock);
	e = region_find_locked(name);
	if (e && e->size < size) {
		/* The old record is cleared first so that the name exists once in the table. The
		   replacement gets a new physical address, and pointers into the old memory end here. */
		free(e->ptr);
		memset(e, 0, sizeof *e);
		e = NULL;
	}
	if (!e)
		mem_alloc_locked(name, size, &phys);
	pthread_mutex_unlock(&sim_lock);
}

void *mux_sim_region(const char *name, uint32_t *phys, uint32_t *size)
{
	struct mem_ent *e;
	void *p = NULL;

	pthread_mutex_lock(&sim_lock);
	e = region_find_locked(name);
	if (e) {
		p = e->ptr;
		if (phys)
			*phys = e->phys;
		if (size)
			*size = e->size;
	}
	pthread_mutex_unlock(&sim_lock);
	return p;
}

/* The size reported is what the region really holds: rounded up to pages, and possibly larger than
   the current parameters need when an earlier load made it bigger. */
int pmap_get_info(const char *name, struct qm_pmap *out)
{
	u32 phys, size;

	if (!mux_sim_region(name, &phys, &size))
		return -ENOENT;
	out->base = phys;
	out->size = size;
	return 0;
}

/* ---------------------------------------------------------------- hooks */

qm_frame_hook_t fcn_tcc_live_push0, fcn_tcc_live_push1, fcn_tcc_live_push2, fcn_tcc_live_push3;
qm_frame_hook_t fcn_tcc_dec_push;
qm_frame_hook_t fcn_tcc_jpeg_push0, fcn_tcc_jpeg_push1, fcn_tcc_jpeg_push2, fcn_tcc_jpeg_push3;

static int call_hook(qm_frame_hook_t h, struct mux_frame *f)
{
	return h ? h(f) : -ENODEV;
}

int mux_sim_live_push(struct mux_frame *f)
{
	/* The table is filled on each call, because the module may set or clear the hooks between two
	   pushes. */
	qm_frame_hook_t hooks[4] = { fcn_tcc_live_push0, fcn_tcc_live_push1, fcn_tcc_live_push2,
				     fcn_tcc_live_push3 };

	if (!f || f->ch < 0 || f->ch > 3)
		return -EINVAL;
	return call_hook(hooks[f->ch], f);
}

int mux_sim_dec_push(struct mux_frame *f)
{
	return call_hook(fcn_tcc_dec_push, f);
}

int mux_sim_jpeg_push(struct mux_frame *f)
{
	qm_frame_hook_t hooks[4] = { fcn_tcc_jpeg_push0, fcn_tcc_jpeg_push1, fcn_tcc_jpeg_push2,
				     fcn_tcc_jpeg_push3 };

	if (!f || f->ch < 0 || f->ch > 3)
		return -EINVAL;
	return call_hook(hooks[f->ch], f);
}

/* The planes lie back to back, each chroma plane a quarter of the luma size. For 480 x 272 at
   0x20000000, U is 130560 bytes on at 0x2001FE00 and V another 32640 bytes on at 0x20027D80. */
void mux_sim_frame_init(struct mux_frame *f, int ch, uint32_t phys, int w, int h, uint32_t motion_phys)
{
	memset(f, 0, sizeof *f);
	f->ch = ch;
	f->y = phys;
	f->u = phys + (u32)(w * h);
	f->v = f->u + (u32)(w * h) / 4;
	f->width = w;
	f->height = h;
	f->motion_img = motion_phys;
}

/* -------------------------------------------------- request recording */

#define REQ_LOG 256
static u8 scaler_log[REQ_LOG][96];
static u8 g2d_log[REQ_LOG][104];
/* These count every request since the last clear and are not limited to REQ_LOG; the slot in the
   ring is the count modulo REQ_LOG. */
static unsigned scaler_n, g2d_n;
static int scaler_fail;
static int handles_open;

unsigned mux_sim_scaler_count(void)
{
	return scaler_n;
}

unsigned mux_sim_g2d_count(void)
{
	return g2d_n;
}

int mux_sim_scaler_req(unsigned i, uint8_t out[96])
{
	/* Only the newest 256 records still exist. After 300 requests, index 44 is the oldest that can
	   be read (300 - 44 = 256), and 43 has been overwritten. */
	if (i >= scaler_n || scaler_n - i > REQ_LOG)
		return -1;
	memcpy(out, scaler_log[i % REQ_LOG], 96);
	return 0;
}

int mux_sim_g2d_req(unsigned i, uint8_t out[104])
{
	if (i >= g2d_n || g2d_n - i > REQ_LOG)
		return -1;
	memcpy(out, g2d_log[i % REQ_LOG], 104);
	return 0;
}

void mux_sim_clear_requests(void)
{
	pthread_mutex_lock(&sim_lock);
	scaler_n = 0;
	g2d_n = 0;
	pthread_mutex_unlock(&sim_lock);
}

void mux_sim_fail_scaler(int n)
{
	scaler_fail = n;
}

int mux_sim_open_handles(void)
{
	return handles_open;
}

/* Records arrive as plain bytes, so the word is copied out rather than read through a cast
   pointer, which would depend on alignment. */
static u32 rd32(const u8 *rec, int off)
{
	u32 v;

	memcpy(&v, rec + off, 4);
	return v;
}

/* ---------------------------------------------------------------- scaler */

static int scaler_filter = MUX_SIM_SCALE_BILINEAR;

void mux_sim_set_scaler_filter(int filter)
{
	__atomic_store_n(&scaler_filter, filter, __ATOMIC_RELAXED);
}


/* 24.8 position, in source pixel centres, of the point q/4 across output
 * pixel i (q = 2 its centre; 1 and 3 the centres of its two halves). */
static s64 scale_pos(u32 i, u32 q, u32 sn, u32 dn)
{
	/* Halving 4 pixels to 2, output pixel 0 gives 0 for q = 1 and 256 for q = 3, the centres of
	   source pixels 0 and 1. Doubling 2 to 4 gives -64 for q = 2, which is why the result is
	   signed and scale_tap clamps it. */
	return (s64)(((u64)(4 * i + q) * sn << 8) / (4 * dn)) - 128;
}

/* Pixel and weight of a bilinear tap in one word: pixel << 9 | weight of
 * the next pixel (0..256); positions outside the plane take its edge. */
static u32 scale_tap(s64 c, u32 n)
{
	if (c < 0)
		c = 0;
	/* A single pixel has no neighbour, and n - 2 below would wrap. */
	if (n == 1)
		return 0;
	/* The last pixel is expressed as the one before it with full weight, so that the pixel after a
	   tap can be read without leaving the plane. With n = 4, position 768 becomes pixel 2, weight
	   256. */
	if ((u64)c >= (u64)(n - 1) << 8)
		return (n - 2) << 9 | 256;
	/* Position 384 is pixel 1, weight 128. The weight field has nine bits because 256 has to fit
	   as well, hence the masks with 511 and shifts by 9 in scale_plane. */
	return (u32)(c >> 8) << 9 | (u32)(c & 255);
}

/* Row r0 to row r1 at q/4 of the way (q = 0..4), by averages of two
 * (loops the compiler turns into byte-average instructions); with avg set,
 * averaged into what out holds. */
#define SCALE_LERP4(e)                                                                    \
	do {                                                                              \
		if (avg)                                                                  \
			for (x = 0; x < n; x++)                                           \
				out[x] = (u8)((out[x] + (e) + 1) >> 1);                   \
		else                                                                      \
			for (x = 0; x < n; x++)                                           \
				out[x] = (u8)(e);                                         \
	} while (0)

__attribute__((optimize("O3")))
static void scale_lerp4(u8 *out, const u8 *r0, const u8 *r1, u32 q, u32 n, int avg)
{
	u32 x;

	switch (q) {
	case 0:
		SCALE_LERP4(r0[x]);
		break;
	/* The inner average rounds up and the outer one down, so that the errors do not add up: 10 and
	   20 give 15, then 12. */
	case 1:
		SCALE_LERP4((r0[x] + ((r0[x] + r1[x] + 1) >> 1)) >> 1);
		break;
	case 2:
		SCALE_LERP4((r0[x] + r1[x] + 1) >> 1);
		break;
	case 3:
		SCALE_LERP4((r1[x] + ((r0[x] + r1[x] + 1) >> 1)) >> 1);
		break;
	default:
		SCALE_LERP4(r1[x]);
	}
}
#undef SCALE_LERP4

/* Window (sl, st)-(sr, sb) of a plane scaled into window (dl, dt)-(dr, db)
 * of another. Output pixel x covers source [x, x + 1) * sww / ww. Nearest
 * takes the source pixel under that centre. Bilinear weighs the two pixels
 * on each side of the centre by distance (8-bit weights); where an output
 * pixel covers two source pixels or more in a direction, it is the mean of
 * two such samples, at the centres of its two halves (vertically in
 * quarter-pixel steps), so that detail between the taps is not lost: the
 * filter widens with the reduction, as a scaler's filter does. */
__attribute__((optimize("O3")))
static void scale_plane(const u8 *src, u32 sw, u32 sl, u32 st, u32 sr, u32 sb, u8 *dst, u32 dw, u32 dl,
			u32 dt, u32 dr, u32 db, int filter)
{
	u32 x, y, ww = dr - dl, wh = db - dt, sww = sr - sl, swh = sb - st;
	const u8 *win = src + (u64)st * sw + sl;
	u32 xs[4096], xs2[4096], n;
	u8 col[4097];
	int wide_x, wide_y;

	/* An empty window would divide by zero further down, and the column tables hold 4096 entries,
	   so such a request leaves the destination untouched. */
	if (!ww || !wh || !sww || !swh || ww > 4096 || sww > 4096)
		return;
	if (filter == MUX_SIM_SCALE_NEAREST) {
		/* The source columns are the same for every line and are worked out once. From 4 pixels to
		   2 the centres fall on columns 1 and 3. */
		for (x = 0; x < ww; x++)
			xs[x] = (u32)(((u64)(2 * x + 1) * sww) / (2 * ww));
		for (y = 0; y < wh; y++) {
			const u8 *sline = win + (u64)(((u64)(2 * y + 1) * swh) / (2 * wh)) * sw;
			u8 *dline = dst + (u64)(dt + y) * dw + dl;

			for (x = 0; x < ww; x++)
				dline[x] = sline[xs[x]];
		}
		return;
	}
	/* From a reduction to half on, one tap pair per output pixel would skip source pixels, so two
	   are taken. The directions are decided separately: a picture may be wide in one only. */
	wide_x = sww >= 2 * ww;
	wide_y = swh >= 2 * wh;
	for (x = 0; x < ww; x++) {
		xs[x] = scale_tap(scale_pos(x, wide_x ? 1 : 2, sww, ww), sww);
		xs2[x] = wide_x ? scale_tap(scale_pos(x, 3, sww, ww), sww) : xs[x];
	}
	/* The columns the line needs (a 1-pixel window reads its one pixel
	 * twice, weight 0). */
	n = (xs2[ww - 1] >> 9) + 2 < sww ? (xs2[ww - 1] >> 9) + 2 : sww;
	for (y = 0; y < wh; y++) {
		u8 *dline = dst + (u64)(dt + y) * dw + dl;
		u32 ta = scale_tap(scale_pos(y, wide_y ? 1 : 2, swh, wh), swh);
		u32 fa = ta & 511, fb;
		/* With weight 0 the row below is not needed, and in a window one row high it would lie
		   outside, so a1 falls back to a0. */
		const u8 *a0 = win + (u64)(ta >> 9) * sw, *a1 = fa ? a0 + sw : a0, *b0, *b1;

		/* Vertical first, over the columns the line needs: one pass the
		 * compiler vectorises, then the taps of each output pixel. */
		if (wide_y) {
			u32 tb = scale_tap(scale_pos(y, 3, swh, wh), swh);

			fb = tb & 511;
			b0 = win + (u64)(tb >> 9) * sw;
			/* This branch has at least two source rows, and scale_tap then stops at the last but
			   one, so b1 is still inside the window. */
			b1 = b0 + sw;
			/* The two half samples in quarter-pixel steps. */
			scale_lerp4(col, a0, a1, (fa + 32) >> 6, n, 0);
			/* The last argument makes this pass average into the first one, leaving the mean of
			   both half samples in col. (fb + 32) >> 6 rounds a weight of 0..256 to quarters 0..4:
			   100 becomes 2. */
			scale_lerp4(col, b0, b1, (fb + 32) >> 6, n, 1);
		} else if (fa) {
			for (x = 0; x < n; x++)
				col[x] = (u8)((a0[x] * (256 - fa) + a1[x] * fa + 128) >> 8);
		} else {
			memcpy(col, a0, n);
		}
		/* The loop below reads p[1] even at weight 0, and only col[0] has been filled for a
		   one-pixel window. */
		if (sww == 1)
			col[1] = col[0];
		if (sww == 4 * ww) {
			/* A quarter (the LCD from 1920 wide): the two half-centres
			 * fall midway between pixels 0, 1 and 2, 3 of each four. */
			for (x = 0; x < ww; x++)
				dline[x] = (u8)((col[4 * x] + col[4 * x + 1] + col[4 * x + 2] + col[4 * x + 3] + 2) >> 2);
			continue;
		}
		if (!wide_x) {
			for (x = 0; x < ww; x++) {
				const u8 *p = col + (xs[x] >> 9);

				/* The cast keeps the product signed, as the weight is unsigned and the difference
				   may be negative. For 20 and 10 at weight 128 it is -1280; with rounding and the
				   shift that gives -5, so the pixel becomes 15. */
				dline[x] = (u8)(p[0] + (((p[1] - p[0]) * (int)(xs[x] & 511) + 128) >> 8));
			}
			continue;
		}
		for (x = 0; x < ww; x++) {
			const u8 *p = col + (xs[x] >> 9), *q = col + (xs2[x] >> 9);
			/* Each of the two taps is scaled by 256, so their sum is 512 times the mean, which the
			   rounded shift by 9 takes off again. Taps landing on 10 and 20 give 7680, then 15. */
			int v = (p[0] << 8) + (p[1] - p[0]) * (int)(xs[x] & 511) + (q[0] << 8) +
				(q[1] - q[0]) * (int)(xs2[x] & 511);

			dline[x] = (u8)((v + 256) >> 9);
		}
	}
}

/* Reads the request by byte offset: source planes at 4, format 16, size 20, window 28 to 40;
   destination planes at 44, format 56, size 60, window 68 to 80. Windows are left, top, right,
   bottom, with right and bottom exclusive. No pixel is written until the whole request has been
   checked. */
static int scaler_run(const u8 *rec)
{
	u32 sw = rd32(rec, 20), sh = rd32(rec, 24);
	u32 sl = rd32(rec, 28), st = rd32(rec, 32), sr = rd32(rec, 36), sb = rd32(rec, 40);
	u32 dw = rd32(rec, 60), dh = rd32(rec, 64);
	u32 dl = rd32(rec, 68), dt = rd32(rec, 72), dr = rd32(rec, 76), db = rd32(rec, 80);
	u8 *s[3], *d[3];
	int i, filter;

	if (rd32(rec, 16) != FMT_YUV420 || rd32(rec, 56) != FMT_YUV420)
		return -EINVAL;
	if (!sw || !sh || !dw || !dh || sw > 4096 || sh > 4096 || dw > 4096 || dh > 4096)
		return -EINVAL;
	if (sl >= sr || st >= sb || sr > sw || sb > sh || dl >= dr || dt >= db || dr > dw || db > dh)
		return -EINVAL;
	for (i = 0; i < 3; i++) {
		/* The whole plane must resolve, not just the window. For 480 x 272 that is 130560 bytes of
		   luma and 32640 for each chroma plane. */
		u32 ps = i ? (sw / 2) * (sh / 2) : sw * sh, pd = i ? (dw / 2) * (dh / 2) : dw * dh;

		s[i] = mux_sim_phys_to_virt(rd32(rec, 4 + 4 * i), ps);
		d[i] = mux_sim_phys_to_virt(rd32(rec, 44 + 4 * i), pd);
		if (!s[i] || !d[i])
			return -EFAULT;
	}
	/* Read once, so that a change of filter during the request cannot give luma and chroma
	   different filters. */
	filter = __atomic_load_n(&scaler_filter, __ATOMIC_RELAXED);
	scale_plane(s[0], sw, sl, st, sr, sb, d[0], dw, dl, dt, dr, db, filter);
	for (i = 1; i < 3; i++)
		scale_plane(s[i], sw / 2, sl / 2, st / 2, sr / 2, sb / 2, d[i], dw / 2, dl / 2, dt / 2,
			    dr / 2 > dl / 2 ? dr / 2 : dl / 2 + 1, db / 2 > dt / 2 ? db / 2 : dt / 2 + 1, filter);
	return 0;
}

/* Works on the caller's own pointers, without address lookup or request logging. Sizes of zero or
   less are dropped before they are cast to unsigned. */
void mux_sim_scale(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh)
{
	if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
		return;
	scale_plane(src, (u32)sw, 0, 0, (u32)sw, (u32)sh, dst, (u32)dw, 0, 0, (u32)dw, (u32)dh,
		    __atomic_load_n(&scaler_filter, __ATOMIC_RELAXED));
}

int tcc_scaler_open(struct inode *inode, struct file *filp)
{
	handles_open++;
	return 0;
}

int tcc_scaler_release(struct inode *inode, struct file *filp)
{
	handles_open--;
	return 0;
}

static void (*scaler_hook)(void);

void mux_sim_set_scaler_hook(void (*fn)(void))
{
	scaler_hook = fn;
}

/* A request is logged before it can fail, so one that is refused by scaler_run or made to fail by
   mux_sim_fail_scaler still counts. */
long tcc_scaler_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	const u8 *rec = (const u8 *)arg;
	void (*hook)(void) = scaler_hook;

	if (cmd != SCALER_CMD_KERNEL || !rec)
		return -EINVAL;
	pthread_mutex_lock(&sim_lock);
	memcpy(scaler_log[scaler_n % REQ_LOG], rec, 96);
	scaler_n++;
	pthread_mutex_unlock(&sim_lock);
	/* Called with sim_lock released, because a hook that allocates memory or sends another request
	   takes the lock itself. */
	if (hook)
		hook();
	if (scaler_fail > 0) {
		scaler_fail--;
		return -EIO;
	}
	return scaler_run(rec);
}

/* ------------------------------------------------------------- 2D engine */

/* Operations: 0 copy, 2 upside down, 3 mirror, 4 both, 5 turn 90 degrees
 * clockwise, 6 turn 180, 7 turn 270 (5 and 7 swap width and height). */
static void g2d_plane(const u8 *src, u32 sw, u32 cx, u32 cy, u32 cw, u32 ch, u8 *dst, u32 dw, u32 dx,
		      u32 dy, u32 op, u32 bpp)
{
	/* The loops run over the output and look up the source pixel for each position. For a quarter
	   turn of a 4 x 2 crop the output is 2 x 4, and with op 5 its top left pixel comes from the
	   bottom left of the crop. */
	u32 ow = (op == 5 || op == 7) ? ch : cw, oh = (op == 5 || op == 7) ? cw : ch;
	u32 ox, oy;

	for (oy = 0; oy < oh; oy++)
		for (ox = 0; ox < ow; ox++) {
			u32 sx, sy;

			switch (op) {
			case 2: sx = ox; sy = ch - 1 - oy; break;
			case 3: sx = cw - 1 - ox; sy = oy; break;
			case 4:
			case 6: sx = cw - 1 - ox; sy = ch - 1 - oy; break;
			case 5: sx = oy; sy = ch - 1 - ox; break;
			case 7: sx = cw - 1 - oy; sy = ox; break;
			default: sx = ox; sy = oy; break;
			}
			memcpy(dst + ((u64)(dy + oy) * dw + dx + ox) * bpp,
			       src + ((u64)(cy + sy) * sw + cx + sx) * bpp, bpp);
		}
}

/* Offsets in this record: source planes at 4, format 16, size 28, crop position and size 40 to 52;
   destination planes at 56, format 68, size 80, position 88, operation 96. No conversion is done,
   so both formats must be equal. */
static int g2d_run(const u8 *rec)
{
	u32 sfmt = rd32(rec, 16), dfmt = rd32(rec, 68);
	u32 sw = rd32(rec, 28), sh = rd32(rec, 32);
	u32 cx = rd32(rec, 40), cy = rd32(rec, 44), cw = rd32(rec, 48), ch = rd32(rec, 52);
	u32 dw = rd32(rec, 80), dh = rd32(rec, 84), dx = rd32(rec, 88), dy = rd32(rec, 92);
	u32 op = rd32(rec, 96);
	u32 ow = (op == 5 || op == 7) ? ch : cw, oh = (op == 5 || op == 7) ? cw : ch;
	int planes = sfmt == FMT_YUV420 ? 3 : 1, i;
	/* YUV 4:2:0 is three planes of one byte per sample, RGB565 a single plane of two bytes per
	   pixel. */
	u32 bpp = sfmt == FMT_YUV420 ? 1 : 2;

	if (sfmt != dfmt || (sfmt != FMT_YUV420 && sfmt != FMT_RGB565))
		return -EINVAL;
	if (op > 7 || op == 1 || !sw || !sh || !dw || !dh || sw > 4096 || sh > 4096 || dw > 4096 || dh > 4096)
		return -EINVAL;
	/* An empty crop succeeds without work, before its position or the planes are looked at. */
	if (!cw || !ch)
		return 0;
	if (cx + cw > sw || cy + ch > sh || dx + ow > dw || dy + oh > dh)
		return -EINVAL;
	for (i = 0; i < planes; i++) {
		u32 div = i ? 2 : 1;
		u8 *s = mux_sim_phys_to_virt(rd32(rec, 4 + 4 * i), (sw / div) * (sh / div) * bpp);
		u8 *d = mux_sim_phys_to_virt(rd32(rec, 56 + 4 * i), (dw / div) * (dh / div) * bpp);

		if (!s || !d)
			return -EFAULT;
		/* A crop one pixel wide or high halves to no chroma at all, so only its luma is moved. */
		if (i && (cw < 2 || ch < 2))
			continue;
		g2d_plane(s, sw / div, cx / div, cy / div, cw / div, ch / div, d, dw / div, dx / div, dy / div,
			  op, bpp);
	}
	return 0;
}

int tcc_grp_open(struct inode *inode, struct file *filp)
{
	handles_open++;
	return 0;
}

int tcc_grp_release(struct inode *inode, struct file *filp)
{
	handles_open--;
	return 0;
}

long tcc_grp_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	const u8 *rec = (const u8 *)arg;

	if ((cmd != G2D_CMD_OP && cmd != G2D_CMD_RGB_ROTATE) || !rec)
		return -EINVAL;
	pthread_mutex_lock(&sim_lock);
	memcpy(g2d_log[g2d_n % REQ_LOG], rec, 104);
	g2d_n++;
	pthread_mutex_unlock(&sim_lock);
	/* G2D_CMD_RGB_ROTATE is only recorded: it reports success and leaves the pixels as they were. */
	return cmd == G2D_CMD_OP ? g2d_run(rec) : 0;
}

/* -------------------------------------------------------- display blocks */

static const unsigned long layer_addrs[6] = { 0xF3000400, 0xF3000500, 0xF3000600,
					      0xF3000800, 0xF3000900, 0xF3000A00 };
static struct mux_sim_layer layers[6];
static struct mux_sim_mixer mixers[2];
static unsigned disp_w[2] = { 480, 720 }, disp_h[2] = { 272, 576 };
static int disp_off[2];

/* The register address serves purely as a key and is never dereferenced. Its index in layer_addrs
   is also the index in layers, so the two arrays must keep the same order. */
static struct mux_sim_layer *layer_of(void *addr)
{
	int i;

	for (i = 0; i < 6; i++)
		if (layer_addrs[i] == (unsigned long)addr)
			return &layers[i];
	return NULL;
}

static struct mux_sim_mixer *mixer_of(void *addr)
{
	if ((unsigned long)addr == 0xF3001800UL)
		return &mixers[0];
	if ((unsigned long)addr == 0xF3001900UL)
		return &mixers[1];
	return NULL;
}

const struct mux_sim_layer *mux_sim_layer(unsigned long addr)
{
	return layer_of((void *)addr);
}

const struct mux_sim_mixer *mux_sim_mixer(unsigned long addr)
{
	return mixer_of((void *)addr);
}

unsigned mux_sim_layer_shown(unsigned long addr)
{
	struct mux_sim_layer *L = layer_of((void *)addr);
	unsigned n = 0;

	if (L) {
		pthread_mutex_lock(&sim_lock);
		n = L->base_sets;
		pthread_mutex_unlock(&sim_lock);
	}
	return n;
}

int mux_sim_disp_turned_off(int disp)
{
	return disp_off[disp & 1];
}

void mux_sim_set_disp_size(int disp, unsigned w, unsigned h)
{
	disp_w[disp & 1] = w;
	disp_h[disp & 1] = h;
}

/* Runs stmt with L bound to the layer and sim_lock held, so that a reader taking the lock sees
   related fields change together; unknown addresses are ignored. A statement with commas outside a
   call needs its own parentheses, or the preprocessor splits it into arguments. */
#define WITH_LAYER(addr, stmt) do { struct mux_sim_layer *L = layer_of(addr); \
	if (L) { pthread_mutex_lock(&sim_lock); stmt; pthread_mutex_unlock(&sim_lock); } } while (0)

void VIOC_RDMA_SetImageBase(void *rdma, unsigned int y, unsigned int u, unsigned int v)
{
	WITH_LAYER(rdma, (L->y = y, L->u = u, L->v = v, L->base_sets++));
}

void VIOC_RDMA_SetImageEnable(void *rdma)
{
	WITH_LAYER(rdma, L->enabled = 1);
}

void VIOC_RDMA_SetImageDisable(void *rdma)
{
	WITH_LAYER(rdma, L->enabled = 0);
}

void VIOC_RDMA_SetImageFormat(void *rdma, unsigned int fmt)
{
	WITH_LAYER(rdma, L->fmt = fmt);
}

void VIOC_RDMA_SetImageOffset(void *rdma, unsigned int fmt, unsigned int width)
{
	WITH_LAYER(rdma, (L->offset_fmt = fmt, L->offset_w = width));
}

void VIOC_RDMA_SetImageSize(void *rdma, unsigned int w, unsigned int h)
{
	WITH_LAYER(rdma, (L->w = w, L->h = h));
}

/* Scale factors are accepted and dropped: the layer record has no place for them, and the PNG
   writer goes by the image size alone. */
void VIOC_RDMA_SetImageScale(void *rdma, unsigned int sx, unsigned int sy)
{
}

void VIOC_RDMA_SetImageIntl(void *rdma, unsigned int intl)
{
	WITH_LAYER(rdma, L->intl = intl);
}

void VIOC_RDMA_SetImageY2REnable(void *rdma, unsigned int on)
{
	WITH_LAYER(rdma, L->y2r = on);
}

void VIOC_RDMA_SetImageY2RMode(void *rdma, unsigned int mode)
{
	WITH_LAYER(rdma, L->y2r_mode = mode);
}

void VIOC_WMIX_SetPosition(void *wmix, unsigned int layer, unsigned int x, unsigned int y)
{
	struct mux_sim_mixer *m = mixer_of(wmix);

	if (m && layer < 4) {
		m->pos_x[layer] = x;
		m->pos_y[layer] = y;
	}
}

void VIOC_WMIX_SetChromaKey(void *wmix, unsigned int layer, unsigned int on, unsigned int kr,
			    unsigned int kg, unsigned int kb, unsigned int mr, unsigned int mg,
			    unsigned int mb)
{
	struct mux_sim_mixer *m = mixer_of(wmix);

	if (m) {
		m->key_on = on;
		m->key[0] = kr;
		m->key[1] = kg;
		m->key[2] = kb;
		m->mask[0] = mr;
		m->mask[1] = mg;
		m->mask[2] = mb;
	}
}

void VIOC_WMIX_SetUpdate(void *wmix)
{
	struct mux_sim_mixer *m = mixer_of(wmix);

	if (m)
		m->updates++;
}

void VIOC_DISP_GetSize(void *disp, unsigned int *w, unsigned int *h)
{
	/* This one address selects display 1; any other counts as display 0. */
	int d = (unsigned long)disp == 0xF3000100UL;

	*w = disp_w[d];
	*h = disp_h[d];
}

void VIOC_DISP_TurnOff(void *disp)
{
	disp_off[(unsigned long)disp == 0xF3000100UL] = 1;
}

/* --------------------------------------------------------- vertical sync */

static pthread_cond_t vsync_cond = PTHREAD_COND_INITIALIZER;
static unsigned long vsync_seq;
static pthread_t vsync_thread;
static int vsync_run;
static int vsync_thread_on;

/* Returns at the next tick, at the latest after about 50 ms, or at once in manual mode. The caller
   cannot tell a tick from a timeout, so a missing sync thread slows the display loop but does not
   hang it. */
static void vsync_wait(void)
{
	struct timespec ts;
	unsigned long seen;

	if (kshim_manual())
		return;
	/* The condition variable has default attributes, so its deadline is on the realtime clock,
	   unlike the monotonic one that paces vsync_main. */
	clock_gettime(CLOCK_REALTIME, &ts);
	ts.tv_nsec += 50 * 1000000;
	if (ts.tv_nsec >= 1000000000) {
		ts.tv_sec++;
		ts.tv_nsec -= 1000000000;
	}
	pthread_mutex_lock(&sim_lock);
	seen = vsync_seq;
	/* Comparing the count instead of a flag lets several waiters see the same tick and sends
	   spurious wake-ups back to sleep. */
	while (seen == vsync_seq && __atomic_load_n(&vsync_run, __ATOMIC_ACQUIRE))
		if (pthread_cond_timedwait(&vsync_cond, &sim_lock, &ts))
			break;
	pthread_mutex_unlock(&sim_lock);
}

void tca_vsync0_wait(void)
{
	vsync_wait();
}

void tca_vsync1_wait(void)
{
	vsync_wait();
}

static void *vsync_main(void *arg)
{
	struct timespec next;

	(void)arg;
	pthread_setname_np(pthread_self(), "sim_mux_vsync");
	clock_gettime(CLOCK_MONOTONIC, &next);
	while (__atomic_load_n(&vsync_run, __ATOMIC_ACQUIRE)) {
		/* 60 Hz on absolute times, so the rate does not drift. */
		next.tv_nsec += 16666667;
		if (next.tv_nsec >= 1000000000) {
			next.tv_sec++;
			next.tv_nsec -= 1000000000;
		}
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
		pthread_mutex_lock(&sim_lock);
		/* Changed under the lock, so a waiter cannot miss the tick between its test and its sleep. */
		vsync_seq++;
		pthread_cond_broadcast(&vsync_cond);
		pthread_mutex_unlock(&sim_lock);
	}
	return NULL;
}

/* ---------------------------------------------------------- report device */

static unsigned nocapture_n, rcam_remove_n;
static void (*report_cb)(int bit);

/* The callback runs at once in the thread that reports, after the count has gone up. */
void set_nocapture(void)
{
	nocapture_n++;
	if (report_cb)
		report_cb(0x01);
}

void set_rcam_remove(void)
{
	rcam_remove_n++;
	if (report_cb)
		report_cb(0x04);
}

unsigned mux_sim_nocapture_count(void)
{
	return nocapture_n;
}

unsigned mux_sim_rcam_remove_count(void)
{
	return rcam_remove_n;
}

void mux_sim_set_report_cb(void (*cb)(int bit))
{
	report_cb = cb;
}

/* ------------------------------------------------------------ load, clock */

static int loaded;
/* The module's parameters, as insmod sets them. */
extern int *const kshim_param_lcd_width, *const kshim_param_lcd_height, *const kshim_param_cvbs_gui;

int mux_sim_loaded(void)
{
	return loaded;
}

/* The module's init comes last, so that address lookup, mode, parameters and regions are in place
   when it runs. Display state and report counts start afresh, while display sizes, recorded
   requests, the scaler filter and forced failures carry over from before. */
int mux_sim_load(const struct mux_sim_params *p)
{
	struct mux_sim_params d = { 480, 272, 0, 0 };
	u32 wh;

	if (p)
		d = *p;
	if (loaded)
		return -EBUSY;
	kshim_phys_to_virt = shim_p2v;
	kshim_set_manual(d.manual);
	memset(layers, 0, sizeof layers);
	memset(mixers, 0, sizeof mixers);
	memset(disp_off, 0, sizeof disp_off);
	nocapture_n = rcam_remove_n = 0;
	*kshim_param_lcd_width = d.lcd_width;
	*kshim_param_lcd_height = d.lcd_height;
	*kshim_param_cvbs_gui = d.cvbs_gui;
	/* This only sizes the regions: a width or height out of range falls back to 480 x 272 here,
	   while the module still receives the values as given. */
	wh = (d.lcd_width > 0 && d.lcd_height > 0 && d.lcd_width <= 1920 && d.lcd_height <= 1088)
		     ? (u32)(d.lcd_width * d.lcd_height) : 480u * 272u;
	region_ensure("fb_jpeg", MUX_MMAP_SIZE);
	region_ensure("fb_scale", MUX_OUT_BUFS * MUX_OUT_BUF_SIZE);
	region_ensure("fb_g2d0", 8 * (wh > 480u * 272u ? wh : 480u * 272u));
	region_ensure("fb_video", 6 * (wh > 480u * 272u ? wh : 480u * 272u));
	if (!d.manual && !vsync_thread_on) {
		/* Set before the thread exists, as vsync_main leaves its loop as soon as it reads 0. */
		__atomic_store_n(&vsync_run, 1, __ATOMIC_RELEASE);
		if (pthread_create(&vsync_thread, NULL, vsync_main, NULL) == 0)
			vsync_thread_on = 1;
	}
	kshim_module_init();
	loaded = 1;
	return 0;
}

void mux_sim_unload(void)
{
	if (!loaded)
		return;
	/* The exit runs while the sync thread still ticks, so module threads waiting for a sync wake
	   up in the normal way. Stopping the clock afterwards takes about one period. The memory
	   regions stay. */
	kshim_module_exit();
	if (vsync_thread_on) {
		__atomic_store_n(&vsync_run, 0, __ATOMIC_RELEASE);
		pthread_join(vsync_thread, NULL);
		vsync_thread_on = 0;
	}
	loaded = 0;
}

/* ------------------------------------------------------------------ PNG */

static u8 clamp8(int v)
{
	/* Valid input can leave the range: Y = 235 with V = 240 gives a red of 434, which becomes 255. */
	return v < 0 ? 0 : v > 255 ? 255 : (u8)v;
}

int mux_sim_write_png(int disp, const char *path)
{
	const struct mux_sim_layer *L = mux_sim_layer(disp ? 0xF3000A00UL : 0xF3000600UL);
	struct mux_sim_layer l;
	const u8 *py, *pu, *pv;
	png_structp png;
	png_infop info;
	u8 *row;
	FILE *fp;
	u32 x, y;

	/* A copy taken under the lock gives addresses and size of one moment; the pixels themselves
	   are then read without it. */
	pthread_mutex_lock(&sim_lock);
	l = *L;
	pthread_mutex_unlock(&sim_lock);
	if (!l.enabled || !l.w || !l.h || l.w > 4096 || l.h > 4096)
		return -ENODATA;
	py = mux_sim_phys_to_virt(l.y, l.w * l.h);
	pu = mux_sim_phys_to_virt(l.u, (l.w / 2) * (l.h / 2));
	pv = mux_sim_phys_to_virt(l.v, (l.w / 2) * (l.h / 2));
	if (!py || !pu || !pv)
		return -EFAULT;
	fp = fopen(path, "wb");
	if (!fp)
		return -errno;
	png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
	info = png ? png_create_info_struct(png) : NULL;
	row = malloc(l.w * 3);
	/* libpng reports later errors by jumping back to setjmp, so this branch cleans up after a
	   failed setup and a failed write alike. row and fp are set before it and not changed
	   afterwards, so they still hold their values after the jump. */
	if (!png || !info || !row || setjmp(png_jmpbuf(png))) {
		png_destroy_write_struct(&png, &info);
		free(row);
		fclose(fp);
		return -EIO;
	}
	png_init_io(png, fp);
	png_set_IHDR(png, info, l.w, l.h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
		     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
	png_write_info(png, info);
	for (y = 0; y < l.h; y++) {
		for (x = 0; x < l.w; x++) {
			/* Luma starts at 16, chroma is centred on 128, and each chroma sample serves a block
			   of 2 x 2 pixels. With neutral chroma, Y = 16 gives 0 and Y = 235 gives 65390 >> 8 =
			   255. */
			int Y = py[y * l.w + x] - 16;
			int U = pu[(y / 2) * (l.w / 2) + x / 2] - 128;
			int V = pv[(y / 2) * (l.w / 2) + x / 2] - 128;

			/* BT.601, studio range */
			row[3 * x] = clamp8((298 * Y + 409 * V + 128) >> 8);
			row[3 * x + 1] = clamp8((298 * Y - 100 * U - 208 * V + 128) >> 8);
			row[3 * x + 2] = clamp8((298 * Y + 516 * U + 128) >> 8);
		}
		png_write_row(png, row);
	}
	png_write_end(png, info);
	png_destroy_write_struct(&png, &info);
	free(row);
	/* Buffered data may reach the disk only now, so a failing close counts as a failed write. */
	return fclose(fp) ? -EIO : 0;
}
