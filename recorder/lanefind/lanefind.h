// Lane detection on the multiplexer's 480x272 luma copy of the front
// camera: one pass per frame finds the left and right lane lines inside a
// triangular search region, tracks them over frames and raises the
// departure warning. All state lives in one lane_state record, copied to
// LaneStateShm after every change.
#pragma once

#include <cstdint>

#include "lane_state.h"

constexpr int LANE_IMAGE_W = 480;
constexpr int LANE_IMAGE_H = 272;
constexpr int LANE_IMAGE_SIZE = LANE_IMAGE_W * LANE_IMAGE_H;
constexpr int LANE_MAX_LINES = 50;
constexpr double LANE_RHO = 2.0;
constexpr double LANE_THETA = 3.14159 / 180;

// One accepted segment, extended to the region's rows.
struct lane_line_rec {
    int32_t type;  // 1 left, 2 right
    int32_t top_x, top_y, bottom_x, bottom_y;
};

extern "C" {

// One pass over image (480x272 luma): 1, or 0 when skipped for low speed.
int lanefind_process_frame(const uint8_t* image, double rho, double theta);

// Reloads the geometry from SystemConfig unless keep, recomputes the
// region, clears the parameters-done flag and publishes the record.
void ZELT_ResetAxis(int keep);
void ZELT_ResetInternalVars();
void ZELT_Warning();
void lanefind_make_trig_tables(double rho, double theta);
void lanefind_clear_buffers();
// Clears the images and builds the tables: the thread's start.
void lanefind_prepare(double rho, double theta);

// The stages of a pass, in order (tests drive them one by one).
void lanefind_set_region();
void lanefind_copy_frame(const uint8_t* image);
void lanefind_smooth();
void lanefind_edge_detect(int low, int high);
void lanefind_remove_isolated();
int lanefind_hough_lines(double rho, double theta, int threshold, int min_length, int gap, int limit);
void lane_choose_lines(int count);
void lanefind_calibration_check();
// Ends a calibration that SetCalibration switched off: 1 when it ended.
int lanefind_calibration_end();

// Pick among sorted candidate bottom x: the weighted index, always in
// [0, n - 1] (0 when n < 1).
int lane_pick_index(int w0, const int32_t* bottom_x, int n);
// History mean of one column (top or bottom x) as the detector uses it:
// drops a lone far extreme from both columns of the side.
int lane_history_average(lane_history* h, int bottom);

// The published segment (null: nothing is copied) and the record itself.
void lanefind_set_segment(lane_state* segment);
void lanefind_publish();
lane_state* lanefind_state();
// Buffers the tests look into.
uint8_t* lanefind_edge_image();
const uint8_t* lanefind_smooth_image();
const lane_line_rec* lanefind_lines();
int lanefind_region_x0(int row);
int lanefind_region_x1(int row);
int lanefind_departed();
int lanefind_side();
// Back to the state at program start (tests).
void lanefind_reset_module();

// Speed gate and sends, from the lane-warning thread's file.
void ldws_check_speed();
int ldws_gate_state();
int lanefind_send_ui(int mailbox, int code, int value);
int lanefind_send_audio(int mailbox, int code, int value);

}  // extern "C"
