/*
 * The multiplexer on the simulated board: qm_mux's own source built in user
 * space over the kernel shim, plus a simulated platform (reserved memory with
 * 32-bit fake physical addresses, scaler, 2D engine, display blocks, vertical
 * sync, report device).
 *
 * Typical use by the simulated cameras:
 *
 *   mux_sim_load(NULL);                        // or opening /dev/qm_mux loads it
 *   uint32_t phys;
 *   uint8_t *pic = mux_sim_mem_alloc(w * h * 3 / 2, &phys);   // YUV 4:2:0
 *   ... fill Y, U, V ...
 *   struct mux_frame f;
 *   mux_sim_frame_init(&f, 2, phys, w, h, 0);  // channel 2 = front camera
 *   mux_sim_live_push(&f);                     // what the capture driver does
 *
 * The recorder reaches the module through board_open("/dev/qm_mux") and
 * "/proc/mux_message" (board/dev.h); both are registered by mux_sim_install(),
 * which runs by itself when the library is linked whole (CMake:
 * $<LINK_LIBRARY:WHOLE_ARCHIVE,qm_mux_sim>) and may also be called directly.
 */
#ifndef MUX_SIM_H
#define MUX_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "../qm_mux_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mux_sim_params {
	int lcd_width;  /* 480 */
	int lcd_height; /* 272 */
	int cvbs_gui;   /* 0 */
	int manual;     /* tests: threads, clock, work queue and vsync driven by hand */
};

/* Registers /dev/qm_mux and /proc/mux_message with the board seam (idempotent). */
void mux_sim_install(void);

/* Loads the module (runs its init). NULL: defaults, real time. Returns 0, or
 * -EBUSY when it is loaded already. */
int mux_sim_load(const struct mux_sim_params *p);
/* Runs the module's exit. */
void mux_sim_unload(void);
int mux_sim_loaded(void);

/* Capture and decoder hooks as the platform drivers call them; a hook the
 * module left NULL (channels 0 and 1, or no module) drops the frame and
 * returns -ENODEV. */
int mux_sim_live_push(struct mux_frame *frame); /* fcn_tcc_live_push<frame->ch> */
int mux_sim_dec_push(struct mux_frame *frame);  /* fcn_tcc_dec_push */
int mux_sim_jpeg_push(struct mux_frame *frame); /* fcn_tcc_jpeg_push<frame->ch> */
/* Fills a frame record for a w x h YUV 4:2:0 picture at phys (U and V follow
 * Y), with an optional motion image (luma, in simulated memory; 0 = none). */
void mux_sim_frame_init(struct mux_frame *f, int ch, uint32_t phys, int w, int h, uint32_t motion_phys);

/* Simulated reserved memory: returns the pointer, and the fake physical
 * address in *phys. Freed with mux_sim_mem_free. */
void *mux_sim_mem_alloc(size_t size, uint32_t *phys);
void mux_sim_mem_free(uint32_t phys);
/* Pointer for [phys, phys + len), NULL when not inside one allocation. */
void *mux_sim_phys_to_virt(uint32_t phys, size_t len);
/* A named region ("fb_jpeg", "fb_scale", "fb_g2d0", "fb_video"). */
void *mux_sim_region(const char *name, uint32_t *phys, uint32_t *size);

/* Display blocks. */
struct mux_sim_layer {
	uint32_t y, u, v;
	int enabled;
	unsigned fmt, w, h;
	unsigned offset_fmt, offset_w;
	int y2r, y2r_mode, intl;
	unsigned base_sets; /* pictures pointed at so far */
};
struct mux_sim_mixer {
	unsigned pos_x[4], pos_y[4];
	int key_on;
	unsigned key[3], mask[3];
	unsigned updates;
};
/* Register-block address (0xF3000600 ...) -> state; NULL when unknown. */
const struct mux_sim_layer *mux_sim_layer(unsigned long addr);
const struct mux_sim_mixer *mux_sim_mixer(unsigned long addr);
/* base_sets of a layer, read while the display thread may be writing it. */
unsigned mux_sim_layer_shown(unsigned long addr);
int mux_sim_disp_turned_off(int disp);
void mux_sim_set_disp_size(int disp, unsigned w, unsigned h);
/* Writes the picture shown by the video layer of display 0 or 1 as PNG. */
int mux_sim_write_png(int disp, const char *path);

/* Report device: set_nocapture / set_rcam_remove calls so far, and an
 * optional callback with the report bit (0x01 no capture, 0x04 rear removed). */
unsigned mux_sim_nocapture_count(void);
unsigned mux_sim_rcam_remove_count(void);
void mux_sim_set_report_cb(void (*cb)(int bit));

/* Recorded scaler and 2D requests, newest last (raw 96- and 104-byte records). */
unsigned mux_sim_scaler_count(void);
int mux_sim_scaler_req(unsigned i, uint8_t out[96]);
unsigned mux_sim_g2d_count(void);
int mux_sim_g2d_req(unsigned i, uint8_t out[104]);
void mux_sim_clear_requests(void);
/* Filtering of the scaler: bilinear (the default, as a hardware scaler
 * filters) or the nearest pixel centre. */
enum { MUX_SIM_SCALE_NEAREST, MUX_SIM_SCALE_BILINEAR };
void mux_sim_set_scaler_filter(int filter);
/* One whole plane, sw x sh into dw x dh (at most 4096 wide), with the
 * scaler's filter: for the capture drivers' own scaling. */
void mux_sim_scale(const uint8_t *src, int sw, int sh, uint8_t *dst, int dw, int dh);
/* Makes the next n scaler requests fail (negative result). */
void mux_sim_fail_scaler(int n);
int mux_sim_open_handles(void); /* scaler + 2D handles open */
/* Tests: runs fn in the caller of every scaler request, as another context
 * would run while the scaler works (NULL: none). */
void mux_sim_set_scaler_hook(void (*fn)(void));

#ifdef __cplusplus
}
#endif

#endif
