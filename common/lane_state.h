// lane_state: the lane detector's state record, and byte for byte the
// content of the shared segment LaneStateShm (key LANE_STATE_SHM_KEY),
// which the recorder writes and uimain's calibration screen reads.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LANE_STATE_SIZE = 364;
constexpr int LANE_HISTORY_SLOTS = 5;

// Line choice of the last pass (lane_state.status).
enum : int32_t { LANE_STATUS_NONE = 0, LANE_STATUS_LEFT = 1, LANE_STATUS_RIGHT = 2, LANE_STATUS_BOTH = 4 };
// Calibration state (lane_state.calibration).
enum : int32_t { LANE_CALIB_OFF = 0, LANE_CALIB_RUNNING = 176, LANE_CALIB_DONE = 240 };

struct lane_point {
    int32_t x, y;
};

struct lane_line {
    lane_point top, bottom;
};

// Five top and five bottom points of one side; next is the slot written next.
struct lane_history {
    int32_t next;
    lane_point top[LANE_HISTORY_SLOTS];
    lane_point bottom[LANE_HISTORY_SLOTS];
};

struct lane_state {
    int32_t lines;             // segments accepted in the last pass
    int32_t status;            // LANE_STATUS_*
    int32_t calibration;       // LANE_CALIB_*
    lane_line calib_left;      // calibrated lines
    lane_line calib_right;
    lane_line left;            // current lines
    lane_line right;
    int32_t prev_left_bottom_x;
    int32_t prev_right_bottom_x;
    int32_t top_row;           // search region rows
    int32_t bottom_row;
    int32_t departed;
    int32_t tracking;
    int32_t settle;
    int32_t reserved;
    int32_t lt;                // lowest allowed top x of a line
    int32_t rt;                // highest allowed top x of a line
    int32_t left_offset_term;  // 5 * lTireXOffset - 25
    int32_t right_offset_term;
    int32_t lt_reset;
    int32_t rt_reset;
    int32_t ref_left_bottom_x;
    int32_t ref_right_bottom_x;
    int32_t ref_left_top_x;
    int32_t ref_right_top_x;
    int32_t margin_sum;
    int32_t left_margin;
    int32_t right_margin;
    int32_t left_candidates;
    int32_t right_candidates;
    int32_t left_points;
    int32_t right_points;
    int32_t mid;               // apex x of the search region
    int32_t left_accepted;
    int32_t left_beyond;
    int32_t right_accepted;
    int32_t right_beyond;
    lane_history left_history;
    lane_history right_history;
};

static_assert(sizeof(lane_history) == 84, "history is 84 bytes");
static_assert(sizeof(lane_state) == LANE_STATE_SIZE, "lane_state is 364 bytes");
static_assert(offsetof(lane_state, status) == 4 && offsetof(lane_state, calibration) == 8, "head");
static_assert(offsetof(lane_state, calib_left) == 12 && offsetof(lane_state, calib_right) == 28, "calibrated lines");
static_assert(offsetof(lane_state, left) == 44 && offsetof(lane_state, left.bottom.x) == 52, "left line");
static_assert(offsetof(lane_state, right) == 60 && offsetof(lane_state, right.bottom.x) == 68, "right line");
static_assert(offsetof(lane_state, prev_left_bottom_x) == 76 && offsetof(lane_state, top_row) == 84, "rows");
static_assert(offsetof(lane_state, departed) == 92 && offsetof(lane_state, reserved) == 104, "tracking");
static_assert(offsetof(lane_state, lt) == 108 && offsetof(lane_state, rt_reset) == 128, "bounds");
static_assert(offsetof(lane_state, ref_left_bottom_x) == 132 && offsetof(lane_state, margin_sum) == 148, "refs");
static_assert(offsetof(lane_state, left_candidates) == 160 && offsetof(lane_state, mid) == 176, "counts");
static_assert(offsetof(lane_state, left_accepted) == 180 && offsetof(lane_state, right_beyond) == 192, "counters");
static_assert(offsetof(lane_state, left_history) == 196 && offsetof(lane_state, right_history) == 280, "history");
