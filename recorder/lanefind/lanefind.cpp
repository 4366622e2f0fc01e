// Lane detection: region, smoothing, gradient with non-maximum
// suppression, isolated-pixel removal, a deterministic progressive Hough
// transform per half of the region, segment checks, line choice, history,
// tracking and the departure decision.
#include "lanefind/lanefind.h"

#include "sys_msg.h"
#include "core/config.h"
#include "core/tick.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define RED "\033[1;31m"
#define RESET "\33[0m"

namespace {

constexpr int W = LANE_IMAGE_W;
constexpr int H = LANE_IMAGE_H;
constexpr int kAngles = 180;
// Angle rows voted on by each half. lanefind_hough_zone takes them 5 table entries apart, so a
// start of 0 covers entries 0 to 85 and a start of 90 covers 90 to 175.
constexpr int kHalfAngles = 18;
// Both halves vote into the same 18 rows of N = 753 distance cells (rho
// 2); the clear of a pass covers exactly the cells a pass can count in.
constexpr int kAccumCells = 18 * 753;
// Cap on the points one half may visit. The lists are filled from the bottom row upwards and read
// from the end, so above 1000 points it is the lowest rows that go unvisited.
constexpr int kMaxVisited = 1000;
// Room for the pixels of two opposite walks from one seed. lane_walk stops recording at this size
// but goes on walking.
constexpr int kWalkMax = 2 * (W + H);
// Limits that keep every window of a pass inside the picture.
constexpr int kTopMin = 1, kBottomMax = H - 3, kXMin = 4, kXMax = W - 5;

struct Candidate {
    int32_t line, top_x, bottom_x;
};

// Work buffers: static, cleared per pass.
uint8_t g_luma[W * H];
uint8_t g_smooth[W * H];
uint8_t g_edge[W * H];
uint8_t g_mask[W * H];
int32_t g_gx[W * H];
int32_t g_gy[W * H];
int32_t g_mag[W * H];
// Left and right bounds of the region for each row, set by lanefind_set_region and used by the
// smoothing, gradient and Hough loops.
int32_t g_x0[H], g_x1[H];
int32_t g_points[W * H][2];
int g_points_used = 0;  // entries a pass filled, cleared after it
int32_t g_accum[kAccumCells];
double g_trig[kAngles][2];
int32_t g_trig_fixed[kAngles][2];
int g_num_angles = kAngles;
lane_line_rec g_lines[LANE_MAX_LINES];
// Shared by both sides: lane_select overwrites it, so pick_candidate has to run for one side
// before the other side is selected.
Candidate g_cand[LANE_MAX_LINES];
int32_t g_walk[kWalkMax][2];

// The live record that all the steps work on. Readers of g_segment see it only as of the last
// lanefind_publish.
lane_state g_lane;
lane_state* g_segment = nullptr;

// Module state outside the record.
int g_departed = 1;
// Side of the last departure, 1 left or 2 right; 3 stands for neither and is the value after a
// reset.
int g_side = 3;
// Serves both directions: clear passes in a row while departed, crossing passes in a row while
// not. Each change of state sets it back to 0.
int g_frame_count = 0;
int g_reset_countdown = 90;
bool g_warning_set = false;
uint32_t g_warning_tick = 0;
int g_calib_state = 0;
int g_calib_running = 0;
// Passes in a row with both lines found during calibration.
int g_calib_count = 0;

SystemConfig* cfg() { return GetSystemConfig(); }

int round_half_away(double v) { return (int)(v < 0 ? v - 0.5 : v + 0.5); }

bool lane_line_intersect(int x1, int y1, int x2, int y2, int x3, int y3, int x4, int y4, int* x, int* y)
{
    // Determinant form of the crossing of two infinite lines. A value near 0 means parallel lines:
    // the result is false and *x and *y keep their old values.
    double det = (double)(x1 - x2) * (y3 - y4) - (double)(y1 - y2) * (x3 - x4);
    if (std::fabs(det) < 0.01 || det == 0) return false;
    double t = (double)x1 * y2 - (double)y1 * x2;
    double u = (double)x3 * y4 - (double)y3 * x4;
    *x = (int)((t * (x3 - x4) - u * (x1 - x2)) / det);
    *y = (int)((t * (y3 - y4) - u * (y1 - y2)) / det);
    return true;
}

// ---------------------------------------------------------------- history

void lane_history_push(lane_history* h, const lane_line& l)
{
    // An index out of range restarts the ring at slot 0, so a damaged record cannot write outside
    // the arrays. Top and bottom share a slot, which lets lane_history_average empty both
    // together.
    int s = h->next;
    if (s < 0 || s >= LANE_HISTORY_SLOTS) s = 0;
    h->top[s] = l.top;
    h->bottom[s] = l.bottom;
    h->next = (s + 1) % LANE_HISTORY_SLOTS;
}

// True when the stored left bottoms are at or left of lt and the right ones at or right of rt. An
// empty slot holds x = 0, which passes on the left but fails on the right, so the right history
// has to be filled before this can be true.
bool lane_history_inside()
{
    for (int i = 0; i < LANE_HISTORY_SLOTS; i++) {
        if (g_lane.left_history.bottom[i].x > g_lane.lt) return false;
        if (g_lane.right_history.bottom[i].x < g_lane.rt) return false;
    }
    return true;
}

// --------------------------------------------------------------- tracking

bool lane_is_centred()
{
    const lane_state& s = g_lane;
    // Compares the middle of the lane at the bottom row with that at the top row. With bottoms 100
    // and 380 and tops 220 and 250 the middles are 240 and 235, so the lane counts as centred.
    int bottom_mid = s.left.bottom.x + (s.right.bottom.x - s.left.bottom.x) / 2;
    int top_mid = s.left.top.x + (s.right.top.x - s.left.top.x) / 2;
    return std::abs(bottom_mid - top_mid) < 15;
}

// Waits for steady lines, then stores them as the reference and moves the trip points lt and rt to
// fit. Three steady passes run settle down from 3 to 0, and the next steady, centred pass locks. A
// nonzero stop drops the lock and starts the wait again.
void lane_tracking_update(int stop)
{
    lane_state& s = g_lane;
    if (g_calib_state != 0) return;
    if (stop) {
        s.settle = 3;
        s.tracking = 0;
    }
    if (g_departed || s.tracking) return;
    // Distances of the lines outside their trip points. A negative one means a line is already
    // across, and such a pass neither counts nor resets the wait.
    int c = s.lt - s.left.bottom.x;
    int d = s.right.bottom.x - s.rt;
    if (c < 0 || d < 0) return;
    int dc = c, dd = d;
    // Margins of 30 and 30 are the reset mark for "no earlier pass", so the distances themselves
    // are tested. Otherwise the change since the last pass is: a margin of 28 followed by 30 gives
    // 2, which is steady.
    if (!(s.left_margin == 30 && s.right_margin == 30)) {
        dc = c - s.left_margin;
        dd = d - s.right_margin;
    }
    if (std::abs(dc) > 9 || std::abs(dd) > 9) {
        s.settle = 3;
    } else if (s.settle > 0) {
        s.settle--;
    } else if (lane_is_centred()) {
        s.ref_left_bottom_x = s.left.bottom.x;
        s.ref_right_bottom_x = s.right.bottom.x;
        s.ref_left_top_x = s.left.top.x;
        s.ref_right_top_x = s.right.top.x;
        // Trip points go inside the lines by 15 percent of the bottom row number, shifted by the
        // tyre offset. With bottom_row 200, offset 0 and a left line at 100, lt becomes 130.
        s.lt = s.left_offset_term + s.left.bottom.x + s.bottom_row * 30 / 200;
        s.rt = s.right.bottom.x + s.right_offset_term - s.bottom_row * 30 / 200;
        s.mid = s.left.bottom.x + (s.right.bottom.x - s.left.bottom.x) / 2;
        // The row bounds and mid depend on lt and rt, so they are rebuilt before the next pass
        // uses them.
        lanefind_set_region();
        s.tracking = 1;
    } else {
        s.settle = 3;
    }
    // Kept for the comparison in the next pass. These distances were measured against the trip
    // points as they stood on entry, even if this pass moved them.
    s.margin_sum = c + d;
    s.left_margin = c;
    s.right_margin = d;
}

// -------------------------------------------------------------- departure

int lane_departure_side()
{
    // Result: 0 clear, 1 left line crossed, 2 right line crossed, 3 no lines while already
    // departed. The checks in the first block run only when a reference is locked and no departure
    // is on.
    lane_state& s = g_lane;
    if (!g_departed && s.tracking) {
        int width = s.right.bottom.x - s.left.bottom.x;
        int ref = s.ref_right_bottom_x - s.ref_left_bottom_x;
        // One and a half times the reference width: references at 100 and 380 give 280 + 140 =
        // 420.
        int wide = s.ref_right_bottom_x + (s.ref_right_bottom_x - s.ref_left_bottom_x) / 2 - s.ref_left_bottom_x;
        if (s.status == LANE_STATUS_BOTH && width > wide) {
            // A lane this wide means one line has jumped. A count of 3 makes ZELT_Warning start
            // the departure in this same pass instead of waiting for more, and the side returned
            // is that of the line further from its reference.
            g_frame_count = 3;
            return std::abs(s.ref_right_bottom_x - s.right.bottom.x) < std::abs(s.ref_left_bottom_x - s.left.bottom.x)
                       ? 1
                       : 2;
        }
        // A lane much narrower than the reference is not believed. With a reference width of 280
        // and bottom_row 200, widths below 250 are treated as clear.
        if (width < ref - s.bottom_row * 30 / 200) return 0;
        if (s.status == LANE_STATUS_BOTH) {
            int dl = s.prev_left_bottom_x - s.left.bottom.x;
            int dr = s.prev_right_bottom_x - s.right.bottom.x;
            // Positive values are moves to the left. Moves of 10 and 8 add up to 18 and are
            // ignored as a jump. The return comes before the previous positions are stored, so the
            // next pass is compared with the same older pair.
            if (dl + dr > 15 || std::abs(dl) - std::abs(dr) > 15) return 0;
        }
    }
    s.prev_left_bottom_x = s.left.bottom.x;
    s.prev_right_bottom_x = s.right.bottom.x;
    switch (s.status) {
    // Returning 3 while departed keeps ZELT_Warning from counting a pass without lines as clear;
    // when not departed, missing lines raise nothing.
    case LANE_STATUS_NONE: return g_departed ? 3 : 0;
    case LANE_STATUS_LEFT: return s.left.bottom.x >= s.lt ? 1 : 0;
    case LANE_STATUS_RIGHT: return s.right.bottom.x <= s.rt ? 2 : 0;
    case LANE_STATUS_BOTH:
        // The left line is tested first, so it decides the side when both have crossed.
        if (s.left.bottom.x >= s.lt) return 1;
        return s.right.bottom.x <= s.rt ? 2 : 0;
    default: return 0;
    }
}

// ------------------------------------------------------------- validation

// Checks one walked segment and stores it in the line table at index n.
bool lane_validate_line(int n, lane_point e0, lane_point e1)
{
    lane_state& s = g_lane;
    // A vertical segment has no finite slope and is dropped. A slope of 0 would break the
    // divisions below; the caller's min_length test on rows, 5 in the frame pass, keeps it out.
    if (e1.x == e0.x) return false;
    double k = (double)(e1.y - e0.y) / (double)(e1.x - e0.x);
    int top = s.top_row, bottom = s.bottom_row;
    bool departed = g_departed == 1;
    lane_line_rec rec;
    // Rows grow downwards, so a negative slope is a line rising to the right, the left lane line.
    // Example: (150,150) to (100,200) has k = -1; with top 100 and bottom 200 it extends to top_x
    // 200, bottom_x 100 and x272 = 100 - 72 = 28.
    if (k < 0) {
        int top_x = e0.x - (int)((e0.y - top) / k);
        if (top_x < s.lt || top_x > s.rt) return false;
        int bottom_x = e1.x - (int)((e1.y - bottom) / k);
        if (top_x < bottom_x) return false;
        int x272 = e1.x - (int)((e1.y - 272) / k);
        // While departed the line has to reach row 272 inside the picture; otherwise it may run up
        // to 120 pixels outside. Lines refused here are counted, because ZELT_Warning weighs
        // left_beyond against left_accepted.
        if (departed) {
            if (e1.x > s.mid) return false;
            if (x272 < 0) {
                s.left_beyond++;
                return false;
            }
        } else if (x272 < -120) {
            s.left_beyond++;
            return false;
        }
        // The status is still that of the previous pass, since lane_choose_lines sets it later. It
        // tells which stored line the new one can be compared with.
        if (s.tracking) {
            switch (s.status) {
            case LANE_STATUS_BOTH:
                if (std::abs(top_x - s.left.top.x) > 15 || std::abs(bottom_x - s.left.bottom.x) > 30) return false;
                break;
            case LANE_STATUS_LEFT:
                if (std::abs(top_x - s.left.top.x) > 15) return false;
                break;
            case LANE_STATUS_RIGHT:
                // Only the right line was seen last time, so the candidate should be about as far
                // from its reference as the right line is from its own. Shifts of 20 and 35 differ
                // by 15 and pass.
                if (std::abs(std::abs(s.right.bottom.x - s.ref_right_bottom_x) -
                             std::abs(bottom_x - s.ref_left_bottom_x)) > 30)
                    return false;
                break;
            case LANE_STATUS_NONE:
                // With no line to compare, being near either the reference or the trip point is
                // enough.
                if (std::abs(bottom_x - s.ref_left_bottom_x) > 30 && std::abs(bottom_x - s.lt) > 30) return false;
                break;
            default: break;
            }
        }
        // Calibration keeps the strict limit even when the looser one above was used.
        if (g_calib_state != 0 && x272 < 0) return false;
        rec = {1, top_x, top, bottom_x, bottom};
        s.left_accepted++;
    } else {
        // The same steps for a line falling to the right, with 480 and 600 as the limits at row
        // 272.
        int top_x = e1.x - (int)((e1.y - top) / k);
        if (top_x < s.lt || top_x > s.rt) return false;
        int bottom_x = e0.x - (int)((e0.y - bottom) / k);
        if (bottom_x < top_x) return false;
        int x272 = e1.x - (int)((e1.y - 272) / k);
        if (departed) {
            if (e1.x < s.mid) return false;
            if (x272 > 480) {
                s.right_beyond++;
                return false;
            }
        } else if (x272 > 600) {
            s.right_beyond++;
            return false;
        }
        if (s.tracking) {
            switch (s.status) {
            case LANE_STATUS_BOTH:
                if (std::abs(top_x - s.right.top.x) > 30 || std::abs(s.right.bottom.x - bottom_x) > 30) return false;
                break;
            case LANE_STATUS_RIGHT:
                if (std::abs(top_x - s.right.top.x) > 15) return false;
                break;
            case LANE_STATUS_LEFT:
                if (std::abs(std::abs(s.left.bottom.x - s.ref_left_bottom_x) -
                             std::abs(bottom_x - s.ref_right_bottom_x)) > 30)
                    return false;
                break;
            case LANE_STATUS_NONE:
                if (std::abs(bottom_x - s.ref_right_bottom_x) > 30 && std::abs(bottom_x - s.rt) > 30) return false;
                break;
            default: break;
            }
        }
        if (g_calib_state != 0 && x272 > 480) return false;
        rec = {2, top_x, top, bottom_x, bottom};
        s.right_accepted++;
    }
    // Last guard for the table. lanefind_hough_zone passes its running count, which stays below
    // its limit.
    if (n < 0 || n >= LANE_MAX_LINES) return false;
    g_lines[n] = rec;
    return true;
}

// ------------------------------------------------------------------ Hough

// Walks from (x, y) along the winning line in one direction; returns the
// last mask pixel met and appends every pixel walked to the walk list.
lane_point lane_walk(int x, int y, int dx, int dy, bool xflag, int gap_max, int* walked)
{
    lane_point end{x, y};
    int gap = 0;
    int fx = x, fy = y;
    // The slower axis carries 16 fraction bits, and the added half makes the shift round to the
    // nearest pixel. From y = 100 with a step of 16384, a quarter pixel, one step still gives 100
    // and two give 101.
    if (xflag)
        fy = (y << 16) + 0x8000;
    else
        fx = (x << 16) + 0x8000;
    for (;; fx += dx, fy += dy) {
        int px = xflag ? fx : fx >> 16;
        int py = xflag ? fy >> 16 : fy;
        // This ends a walk over an unbroken line: the faster axis moves one whole pixel per step,
        // so the edge of the picture is reached.
        if (px < 0 || px >= W || py < 0 || py >= H) break;
        if (*walked < kWalkMax) {
            g_walk[*walked][0] = px;
            g_walk[*walked][1] = py;
            (*walked)++;
        }
        // A mask pixel resets the gap and becomes the new end. With gap_max 1 a single blank pixel
        // is bridged and the second in a row ends the walk, so the end is never a blank beyond the
        // seed.
        if (g_mask[py * W + px]) {
            gap = 0;
            end = {px, py};
        } else if (++gap > gap_max) {
            break;
        }
    }
    return end;
}

// One half: angles first, first + 5, ... (18 of them); returns the line
// count after the pass.
int lanefind_hough_zone(int npoints, int first_angle, int threshold, int min_length, int gap, int count, int limit,
                        int num_rho)
{
    // Distances can be negative, so they are shifted to start at 0. With 753 cells the shift is
    // 376.
    int offset = (num_rho - 1) / 2;
    int lo = npoints > kMaxVisited ? npoints - kMaxVisited : 0;
    for (int i = npoints - 1; i >= lo; i--) {
        int x = g_points[i][0], y = g_points[i][1];
        // Already taken by an earlier line of this pass.
        if (!g_mask[y * W + x]) continue;
        int best = -1, best_val = 0;
        for (int a = 0; a < kHalfAngles; a++) {
            const int32_t* t = g_trig_fixed[first_angle + 5 * a];
            // The table holds cosine and sine divided by rho in 16-bit fixed point, so the shifted
            // sum is a cell number. With rho 2 at angle 0, x = 200 gives 200 * 32768 >> 16 = 100,
            // and cell 476 after the offset.
            int r = ((x * t[0] + y * t[1]) >> 16) + offset;
            if (r < 0 || r >= num_rho) continue;
            int v = ++g_accum[a * num_rho + r];
            if (v > best_val) {
                best_val = v;
                best = a;
            }
        }
        // Votes build up point by point, and a line is followed as soon as one point lifts its
        // best cell to the threshold. On a tie the first angle is kept.
        if (best < 0 || best_val < threshold) continue;
        // The line runs at right angles to its normal, hence (-sin, cos). Both carry the same
        // 1/rho factor, which cancels in the step ratios below.
        const double* t = g_trig[first_angle + 5 * best];
        double a = -t[1], b = t[0];
        bool xflag = std::fabs(a) > std::fabs(b);
        int dx, dy;
        if (xflag) {
            if (a == 0) continue;
            dx = a > 0 ? 1 : -1;
            dy = round_half_away(b * 65536 / std::fabs(a));
        } else {
            if (b == 0) continue;
            dy = b > 0 ? 1 : -1;
            dx = round_half_away(a * 65536 / std::fabs(b));
        }
        int walked = 0;
        lane_point end0 = lane_walk(x, y, dx, dy, xflag, gap, &walked);
        lane_point end1 = lane_walk(x, y, -dx, -dy, xflag, gap, &walked);
        // Length is measured in rows alone, so flat segments fall out here. Their pixels stay in
        // the mask and can still serve as seeds.
        if (std::abs(end1.y - end0.y) < min_length) continue;
        if (lane_validate_line(count, end0, end1)) {
            count++;
            // Returning at the limit leaves this line's pixels in the mask.
            if (count >= limit) return count;
        }
        // The walked pixels are removed whether or not the line was accepted, so the same stretch
        // is not followed again from another seed. Votes already cast stay.
        for (int w = 0; w < walked; w++) g_mask[g_walk[w][1] * W + g_walk[w][0]] = 0;
    }
    return count;
}

// ----------------------------------------------------------------- choice

void sort_candidates(int n)
{
    // Insertion sort: stable, and n is at most 50.
    for (int i = 1; i < n; i++) {
        Candidate c = g_cand[i];
        int j = i - 1;
        // Strictly greater, so equal positions keep their order in the line table.
        while (j >= 0 && g_cand[j].bottom_x > c.bottom_x) {
            g_cand[j + 1] = g_cand[j];
            j--;
        }
        g_cand[j + 1] = c;
    }
}

// Collects the lines of one side in g_cand, ordered by bottom x, and returns how many there are.
// Type 1 is left and 2 is right.
int lane_select(int count, int type)
{
    const lane_state& s = g_lane;
    int n = 0;
    bool left = type == 1;
    int near_status = left ? LANE_STATUS_LEFT : LANE_STATUS_RIGHT;
    // True when no departure is on and this side was found in the previous pass; candidates more
    // than 30 pixels from the current line are then refused. It relies on the status not yet being
    // updated for this pass.
    bool check_near = !(g_departed || (s.status != near_status && s.status != LANE_STATUS_BOTH));
    int current = left ? s.left.bottom.x : s.right.bottom.x;
    for (int i = 0; i < count && i < LANE_MAX_LINES; i++) {
        const lane_line_rec& l = g_lines[i];
        if (l.type != type) continue;
        int bx = l.bottom_x;
        if (left) {
            // The line has to meet the bottom row on its own side of mid and inside the picture.
            if (!(bx > 0 && bx < s.mid)) continue;
            if (std::abs(bx - s.lt) > std::abs(bx - s.rt)) continue;
        } else {
            if (!(bx > s.mid && bx < W)) continue;
            if (std::abs(bx - s.rt) > std::abs(bx - s.lt)) continue;
        }
        if (check_near && std::abs(bx - current) > 30) continue;
        g_cand[n++] = {i, l.top_x, bx};
    }
    sort_candidates(n);
    return n;
}

// Needs n of at least 1, since index 0 would otherwise read a stale candidate. The index picked is
// turned back into one for g_lines.
int pick_candidate(int n, int w0)
{
    int32_t xs[LANE_MAX_LINES];
    for (int i = 0; i < n; i++) xs[i] = g_cand[i].bottom_x;
    return g_cand[lane_pick_index(w0, xs, n)].line;
}

void set_line(lane_line& dst, const lane_line_rec& r)
{
    dst.top = {r.top_x, r.top_y};
    dst.bottom = {r.bottom_x, r.bottom_y};
}

void average_side(lane_history* h, lane_line& line)
{
    // A mean of 0 means there were no slots to average, and the measured value stays. The top call
    // can empty an outlying slot, which then no longer counts for the bottom.
    int t = lane_history_average(h, 0);
    if (t) line.top.x = t;
    int b = lane_history_average(h, 1);
    if (b) line.bottom.x = b;
}

// --------------------------------------------------------------- pipeline

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

extern "C" {

// ------------------------------------------------------------------ region

void lanefind_set_region()
{
    lane_state& s = g_lane;
    // Settings are not checked where they are set: clamp here so every
    // smoothing, gradient and suppression window stays inside the picture.
    s.top_row = clamp(s.top_row, kTopMin, kBottomMax - 1);
    // The order matters: each of these limits builds on a value clamped just before, so bottom
    // stays below top and rt to the right of lt.
    s.bottom_row = clamp(s.bottom_row, s.top_row + 1, kBottomMax);
    s.lt = clamp(s.lt, kXMin, kXMax - 1);
    s.rt = clamp(s.rt, s.lt + 1, kXMax);
    s.mid = s.lt + ((s.rt - s.lt) >> 1);
    int top = s.top_row, bottom = s.bottom_row;
    // Rows outside the region get equal bounds, an empty span.
    for (int y = 0; y < H; y++) g_x0[y] = g_x1[y] = s.mid;
    for (int y = top; y <= bottom; y++) {
        // The region is a triangle from the full width at the bottom row to a point at mid on the
        // top row. With top 100, bottom 200 and mid 240, row 150 starts at x = 120.
        int x = 0, yy = 0;
        int x0 = lane_line_intersect(0, bottom, s.mid, top, 0, y, W, y, &x, &yy) ? x : 0;
        int x1 = lane_line_intersect(W, bottom, s.mid, top, 0, y, W, y, &x, &yy) ? x : W;
        // Four columns stay free on each side because the smoothing starts 3 pixels outside the
        // bounds and reads one further.
        x0 = clamp(x0, kXMin, kXMax);
        x1 = clamp(x1, x0, kXMax);
        g_x0[y] = x0;
        g_x1[y] = x1;
    }
}

void lanefind_copy_frame(const uint8_t* image)
{
    int top = g_lane.top_row, bottom = g_lane.bottom_row;
    // Without an image the old brightness values stay, and the pass runs on them.
    if (!image) return;
    memcpy(g_luma + top * W, image + top * W, (size_t)(bottom - top) * W);
}

void lanefind_smooth()
{
    int top = g_lane.top_row, bottom = g_lane.bottom_row;
    memset(g_smooth + top * W, 0, (size_t)(bottom - top) * W);
    for (int y = top; y < bottom; y++) {
        const uint8_t* a = g_luma + y * W;
        const uint8_t* b = a + W;
        const uint8_t* c = b + W;
        uint8_t* out = g_smooth + (y + 1) * W;
        // The result goes to the middle row of the window, so rows top + 1 to bottom are filled.
        // The extra columns give the gradient smoothed pixels at the bounds.
        for (int x = g_x0[y] - 3; x < g_x1[y] + 4; x++) {
            int sum = a[x - 1] + 2 * a[x] + a[x + 1] + 2 * b[x - 1] + 4 * b[x] + 2 * b[x + 1] + c[x - 1] + 2 * c[x] +
                      c[x + 1];
            // The weights add up to 16 but the sum is divided by 24, which darkens the picture to
            // two thirds: a flat 200 becomes 133. The edge thresholds apply to this scale.
            out[x] = (uint8_t)(sum / 24);
        }
    }
}

void lanefind_edge_detect(int low, int high)
{
    int top = g_lane.top_row, bottom = g_lane.bottom_row, mid = g_lane.mid;
    memset(g_edge + top * W, 0, (size_t)(bottom - top) * W);
    // Gradient: the Sobel sums plus one further pixel pair each.
    for (int y = top; y < bottom; y++) {
        const uint8_t* q = g_smooth + y * W;
        const uint8_t* r = q + W;
        const uint8_t* s = r + W;
        // The window's corner is at (y, x), so its result is stored at the centre, one row down
        // and one column right.
        int o = (y + 1) * W + 1;
        for (int x = g_x0[y]; x < g_x1[y]; x++) {
            int gx = (q[x + 2] + 2 * r[x + 2] + s[x + 2]) - (q[x] + 2 * r[x] + s[x]) + r[x + 1] - q[x];
            int gy = (s[x] + 2 * s[x + 1] + s[x + 2]) - (q[x] + 2 * q[x + 1] + q[x + 2]) + r[x] - q[x + 1];
            g_gx[o + x] = gx;
            g_gy[o + x] = gy;
            g_mag[o + x] = std::abs(gx) + std::abs(gy);
        }
    }
    // Non-maximum suppression along the gradient direction.
    for (int y = top; y < bottom; y++) {
        for (int x = g_x0[y]; x < g_x1[y]; x++) {
            int i = y * W + x;
            int m = g_mag[i];
            // A quick skip; the tests that decide compare with high.
            if (m <= low) continue;
            int gx = g_gx[i], gy = g_gy[i];
            // Slope of the gradient in units of 1/1024, with 0 standing in when gx is 0. The
            // bounds 424 and 2473 are slopes of about 0.41 and 2.42; gy = 50 with gx = 100 gives
            // 512, a diagonal.
            int g = gx != 0 ? (gy * 1024) / gx : 0;
            int n1, n2;
            bool diagonal = false, side_ok = true;
            if (gx == 0 || g == 0 || g >= 2473 || g < -2472) {
                n1 = i - W;
                n2 = i + W;
            } else if ((g >= 1 && g < 424) || (g >= -423 && g < 0)) {
                n1 = i - 1;
                n2 = i + 1;
            } else if (g >= 424) {
                n1 = i - W - 1;
                n2 = i + W + 1;
                diagonal = true;
                // This gradient belongs to an edge rising to the right, like the left lane line,
                // so it is accepted only up to mid. The other diagonal is accepted from mid
                // onwards.
                side_ok = x <= mid;
            } else {
                n1 = i - W + 1;
                n2 = i + W - 1;
                diagonal = true;
                side_ok = x >= mid;
            }
            // Diagonals may equal their neighbours, while the other directions have to be strictly
            // larger. Neighbours outside the region read as 0 because lanefind_clear_buffers wiped
            // their rows.
            bool edge = diagonal ? (g_mag[n1] <= m && g_mag[n2] <= m && side_ok && m > high)
                                 : (g_mag[n1] < m && g_mag[n2] < m && m > high);
            if (edge) g_edge[i] = 250;
        }
    }
    // Has to follow the whole suppression, since it looks at finished neighbours on all sides.
    lanefind_remove_isolated();
}

void lanefind_remove_isolated()
{
    int top = g_lane.top_row, bottom = g_lane.bottom_row;
    for (int y = top; y < bottom; y++) {
        for (int x = g_x0[y]; x < g_x1[y]; x++) {
            int i = (y + 1) * W + x + 1;
            if (!g_edge[i]) continue;
            const uint8_t* a = g_edge + i - W;
            const uint8_t* c = g_edge + i + W;
            // Clearing in place is harmless to the scan: a pixel removed here had no neighbours
            // that could have counted on it.
            if (!(a[-1] | a[0] | a[1] | g_edge[i - 1] | g_edge[i + 1] | c[-1] | c[0] | c[1])) g_edge[i] = 0;
        }
    }
}

int lanefind_hough_lines(double rho, double theta, int threshold, int min_length, int gap, int limit)
{
    lane_state& s = g_lane;
    (void)theta;
    // Rho 2 gives 752.5, rounded to the 753 cells the accumulator is sized for. Rho 1 would need
    // 18 * 1505 cells, so it is refused and the result is 0 lines.
    int num_rho = round_half_away(1505 / rho);
    if (num_rho < 1 || (kHalfAngles * num_rho) > kAccumCells) return 0;
    s.left_accepted = s.left_beyond = s.right_accepted = s.right_beyond = 0;
    int top = s.top_row, bottom = s.bottom_row;
    int n = 0;
    // Bottom row first, so the Hough pass, which reads the list backwards, starts at the top. The
    // left half reaches over to rt and the right half back to lt, so both see the middle.
    for (int y = bottom; y > top; y--) {
        const uint8_t* e = g_edge + y * W;
        for (int x = g_x0[y]; x < s.rt && x < W; x++) {
            if (!e[x]) continue;
            g_mask[y * W + x] = 1;
            g_points[n][0] = x;
            g_points[n][1] = y;
            n++;
        }
    }
    s.left_points = n;
    // The halves reuse one list; the larger count tells lanefind_clear_buffers how much to wipe.
    g_points_used = std::max(g_points_used, n);
    int count = 0;
    // The left half may take at most 25 lines, so it cannot fill the table before the right half
    // runs. Its lines come first and the right half appends after them.
    if (n > 0) count = lanefind_hough_zone(n, 0, threshold, min_length, gap, 0, std::min(limit, 25), num_rho);
    n = 0;
    for (int y = bottom; y > top; y--) {
        const uint8_t* e = g_edge + y * W;
        for (int x = g_x1[y]; x > s.lt && x >= 0; x--) {
            if (!e[x]) continue;
            g_mask[y * W + x] = 1;
            g_points[n][0] = x;
            g_points[n][1] = y;
            n++;
        }
    }
    s.right_points = n;
    g_points_used = std::max(g_points_used, n);
    if (n > 0 && count < limit) count = lanefind_hough_zone(n, 90, threshold, min_length, gap, count, limit, num_rho);
    return count;
}

// ------------------------------------------------------------------ choice

int lane_pick_index(int w0, const int32_t* bottom_x, int n)
{
    if (n < 1) return 0;
    // Mean index weighted by position, with w0 acting as a weight on index 1. For w0 = 180 and
    // positions 100, 150, 170: (180 + 150 + 340) / (180 + 420) = 670 / 600, index 1.
    long num = w0, den = w0;
    for (int i = 0; i < n; i++) {
        num += (long)i * bottom_x[i];
        den += bottom_x[i];
    }
    if (den == 0) return 0;
    long idx = num / den;
    return (int)(idx < 0 ? 0 : idx > n - 1 ? n - 1 : idx);
}

int lane_history_average(lane_history* h, int bottom)
{
    lane_point* col = bottom ? h->bottom : h->top;
    // Finds the slots of the smallest and largest x, which the mean leaves out. Values 100, 104,
    // 102, 98, 106 drop 98 and 106 and give 102. An x of 0 marks an empty slot, and a single used
    // slot leaves nothing to average, so the result is 0.
    int mn = 480, mx = 0, mn_slot = -1, mx_slot = -1;
    for (int i = 0; i < LANE_HISTORY_SLOTS; i++) {
        int v = col[i].x;
        if (v == 0) continue;
        if (v < mn) {
            mn = v;
            mn_slot = i;
        } else if (v > mx) {
            mx = v;
            mx_slot = i;
        }
    }
    int sum = 0, n = 0;
    for (int i = 0; i < LANE_HISTORY_SLOTS; i++) {
        if (col[i].x == 0 || i == mn_slot || i == mx_slot) continue;
        sum += col[i].x;
        n++;
    }
    int mean = n ? sum / n : 0;
    // With at least four values averaged, an extreme more than 29 from the mean is emptied in both
    // columns: a mean of 130 and a minimum of 95 differ by 35. The maximum is looked at only when
    // no minimum was found.
    if (n >= 4) {
        int slot = mn_slot >= 0 ? mn_slot : mx_slot;
        if (slot >= 0 && std::abs(col[slot].x - mean) > 29) {
            h->top[slot].x = 0;
            h->bottom[slot].x = 0;
        }
    }
    return mean;
}

void lane_choose_lines(int count)
{
    lane_state& s = g_lane;
    if (count > LANE_MAX_LINES) count = LANE_MAX_LINES;
    int nl = lane_select(count, 1);
    // A single candidate counts as no line; two or more are needed. The weight is the last line
    // position while tracking and the trip point before that.
    int left = nl >= 2 ? pick_candidate(nl, s.tracking ? s.left.bottom.x : s.lt) : -1;
    s.left_candidates = nl;
    int nr = lane_select(count, 2);
    int right = nr >= 2 ? pick_candidate(nr, s.tracking ? s.right.bottom.x : s.rt) : -1;
    s.right_candidates = nr;
    if (left >= 0 && right >= 0) {
        s.status = LANE_STATUS_BOTH;
        set_line(s.left, g_lines[left]);
        set_line(s.right, g_lines[right]);
        // Runs before the histories are averaged in, so steadiness is judged on the lines as
        // measured in this pass.
        lane_tracking_update(0);
        lane_history_push(&s.left_history, s.left);
        lane_history_push(&s.right_history, s.right);
        average_side(&s.left_history, s.left);
        average_side(&s.right_history, s.right);
    } else if (left >= 0) {
        s.status = LANE_STATUS_LEFT;
        set_line(s.left, g_lines[left]);
        lane_history_push(&s.left_history, s.left);
        average_side(&s.left_history, s.left);
    } else if (right >= 0) {
        s.status = LANE_STATUS_RIGHT;
        set_line(s.right, g_lines[right]);
        lane_history_push(&s.right_history, s.right);
        average_side(&s.right_history, s.right);
    } else {
        // The old line positions and histories stay as they were.
        s.status = LANE_STATUS_NONE;
    }
}

// -------------------------------------------------------- axis and warning

void lanefind_set_segment(lane_state* segment) { g_segment = segment; }

void lanefind_publish()
{
    // Copies the whole record; without a segment nothing happens. The segment has to stay valid
    // for as long as it is set.
    if (g_segment) memcpy(g_segment, &g_lane, sizeof g_lane);
}

// With keep 0 the region and trip points are reloaded from the settings; otherwise the current
// ones stay, as calibration needs after setting its own.
void ZELT_ResetAxis(int keep)
{
    lane_state& s = g_lane;
    SystemConfig* c = cfg();
    if (!keep) {
        s.top_row = c->TopHLineYPoint;
        s.bottom_row = c->BottomHLineYPoint;
        // A setting of 5 means no shift, and each step is 5 pixels: 7 gives +10 and 3 gives -10.
        s.left_offset_term = 5 * c->lTireXOffset - 25;
        s.right_offset_term = 5 * c->rTireXOffset - 25;
        s.lt = c->lTireXPoint + s.left_offset_term;
        s.rt = c->rTireXPoint + s.right_offset_term;
        // Saved before lanefind_set_region clamps them, so code that restores these values has to
        // call it again.
        s.lt_reset = s.lt;
        s.rt_reset = s.rt;
    }
    printf("%s: (T:%3d/B:%3d/LT:%3d/RT:%3d)\n", "ZELT_ResetAxis", s.top_row, s.bottom_row, s.lt, s.rt);
    lanefind_set_region();
    c->ldwsDone = 0;
    lanefind_publish();
}

void ZELT_ResetInternalVars()
{
    lane_state& s = g_lane;
    memset(&s.left_history, 0, sizeof s.left_history);
    memset(&s.right_history, 0, sizeof s.right_history);
    // The histories are wiped in any case, but trip points and tracking go back only during a
    // departure, so a locked reference is not lost while driving in lane.
    if (g_departed) {
        s.lt = s.lt_reset;
        s.rt = s.rt_reset;
        s.left_margin = s.right_margin = 30;
        s.tracking = 0;
        s.settle = 3;
        s.reserved = 0;
        g_side = 3;
    }
}

void ZELT_Warning()
{
    lane_state& s = g_lane;
    SystemConfig* c = cfg();
    ldws_check_speed();
    // Asked once per pass and before the counting below, because it stores the previous positions
    // and may set g_frame_count itself.
    int a = lane_departure_side();
    if (g_departed) {
        // A departure that lasts is given a fresh start: on the 91st such pass the trip points
        // return to their reset values, provided one side had more lines accepted than refused for
        // running out of the picture.
        if (--g_reset_countdown < 0) {
            g_reset_countdown = 90;
            if (s.left_accepted > s.left_beyond || s.right_accepted > s.right_beyond) {
                printf("%s: ZELT_ResetInternalVars()\n", "ZELT_Warning");
                ZELT_ResetInternalVars();
                lanefind_set_region();
            }
        }
    } else {
        g_reset_countdown = 90;
    }
    if (g_departed) {
        // Old history across a trip point, or more refused than accepted lines, starts the clear
        // count again.
        if (!lane_history_inside() || s.left_accepted < s.left_beyond || s.right_accepted < s.right_beyond)
            g_frame_count = 0;
        if (a == 0) {
            // Three clear passes with both lines are counted, and the next clear one ends the
            // departure.
            if (g_frame_count > 2) {
                g_frame_count = 0;
                // Cleared before the call, because lane_tracking_update returns early during a
                // departure and would not take this pass's margins.
                g_departed = 0;
                lane_tracking_update(1);
            } else if (s.status == LANE_STATUS_BOTH) {
                g_frame_count++;
            } else {
                g_frame_count = 0;
            }
        } else {
            // Only consecutive clear passes end a departure.
            g_frame_count = 0;
        }
    } else if (a != 0) {
        // Three crossing passes are counted and the fourth starts the departure, so a short
        // misreading raises no warning.
        if (g_frame_count < 3) {
            g_frame_count++;
        } else {
            g_frame_count = 0;
            g_departed = 1;
            g_side = a;
            // The departure state changes regardless; sound, screen and the shared side need a GPS
            // fix and an open gate.
            if (c->gpsFix == 1 && ldws_gate_state()) {
                c->ldwsWarningSide = a;
                lanefind_send_audio(MBOX_AUDIO_PLAY, MSG_AUDIO_PLAY_TONE1, 0);
                g_warning_tick = tick_get_ms();
                g_warning_set = true;
                lanefind_send_ui(MBOX_UI, MSG_LDWS_WARNING, a);
            }
        }
    } else {
        g_frame_count = 0;
    }
    c->ldwsDepartureState = g_departed;
    s.departed = g_departed;
    // Checked only when a pass gets this far, so the warning is withdrawn by the first such pass
    // after 3 seconds.
    if (g_warning_set && tick_elapsed_ms(g_warning_tick, tick_get_ms()) > 3000) {
        g_warning_set = false;
        c->ldwsWarningSide = 0;
        lanefind_send_ui(MBOX_UI, MSG_LDWS_ENABLE_STATE, ldws_gate_state());
    }
}

void lanefind_calibration_check()
{
    lane_state& s = g_lane;
    // Six passes in a row with both lines are needed, and the pass after them stores the result. A
    // miss before that starts again from 0.
    if (g_calib_count < 6) {
        if (s.status == LANE_STATUS_BOTH)
            g_calib_count++;
        else
            g_calib_count = 0;
        return;
    }
    g_calib_state = LANE_CALIB_DONE;
    s.calibration = LANE_CALIB_DONE;
    s.calib_left = s.left;
    s.calib_right = s.right;
    // Trip points lie 30 pixels inside the lines: 150 and 330 become 180 and 300.
    s.calib_left.bottom.x += 30;
    s.calib_right.bottom.x -= 30;
    printf(RED "Calibration Complete: lpoint = %3d rPoint = %3d\n" RESET, s.calib_left.bottom.x,
           s.calib_right.bottom.x);
    // The pass has already published before this check, so the result is copied out now.
    lanefind_publish();
}

// -------------------------------------------------------------- one pass

void lanefind_make_trig_tables(double rho, double theta)
{
    // One degree gives 180 entries. lanefind_hough_zone reads up to entry 175, so theta must not
    // be so coarse that the table ends before it.
    int n = round_half_away(3.14159 / theta);
    if (n > kAngles) n = kAngles;
    if (n < 1) n = 1;
    g_num_angles = n;
    // Scaling by 1/rho makes the Hough sums come out directly in cells.
    double irho = 1.0 / rho;
    double ang = 0;
    for (int i = 0; i < n; i++, ang += theta) {
        g_trig[i][0] = std::cos(ang) * irho;
        g_trig[i][1] = std::sin(ang) * irho;
        g_trig_fixed[i][0] = (int32_t)(std::cos(ang) * irho * 65536);
        g_trig_fixed[i][1] = (int32_t)(std::sin(ang) * irho * 65536);
    }
}

void lanefind_clear_buffers()
{
    // Uses the current rows, so the region's rows must not change between filling the buffers and
    // this call.
    int top = g_lane.top_row, bottom = g_lane.bottom_row;
    // The rows the pass can write: one above and one below the region too.
    int r0 = std::max(0, top - 1), r1 = std::min(H - 1, bottom + 1);
    size_t n = (size_t)(r1 - r0 + 1) * W;
    memset(g_mask + r0 * W, 0, n);
    memset(g_gx + r0 * W, 0, n * sizeof(int32_t));
    memset(g_gy + r0 * W, 0, n * sizeof(int32_t));
    memset(g_mag + r0 * W, 0, n * sizeof(int32_t));
    memset(g_accum, 0, sizeof g_accum);
    memset(g_points, 0, (size_t)g_points_used * sizeof g_points[0]);
    g_points_used = 0;
    // The line table is wiped too, so lanefind_lines shows zeros once lanefind_process_frame has
    // finished a full pass.
    memset(g_lines, 0, sizeof g_lines);
}

// Needed once before the first pass. Rho has to match the one given to lanefind_process_frame,
// which sizes the cells from it while the tables are built here.
void lanefind_prepare(double rho, double theta)
{
    memset(g_luma, 0, sizeof g_luma);
    memset(g_smooth, 0, sizeof g_smooth);
    memset(g_edge, 0, sizeof g_edge);
    memset(g_mask, 0, sizeof g_mask);
    memset(g_gx, 0, sizeof g_gx);
    memset(g_gy, 0, sizeof g_gy);
    memset(g_mag, 0, sizeof g_mag);
    lanefind_make_trig_tables(rho, theta);
    lanefind_clear_buffers();
}

int lanefind_calibration_end()
{
    // Acts once, on the first pass after the setting is switched off during a calibration. The
    // trip points it used are left in place.
    if (GetSystemConfig()->ldwsCalibration || !g_calib_running) return 0;
    printf(RED "Calibration End...Mode(%d) count = %d\n" RESET, g_calib_state, g_calib_count);
    g_calib_state = 0;
    g_lane.calibration = 0;
    g_calib_running = 0;
    g_calib_count = 0;
    lanefind_publish();
    return 1;
}

int lanefind_process_frame(const uint8_t* image, double rho, double theta)
{
    lane_state& s = g_lane;
    SystemConfig* c = cfg();
    int calibrate = c->ldwsCalibration;
    if (lanefind_calibration_end()) {
        // ended: the pass goes on
    } else if (calibrate == 1 && g_calib_state == 0) {
        g_calib_state = LANE_CALIB_RUNNING;
        g_calib_running = 1;
        g_calib_count = 0;
        s.calibration = LANE_CALIB_RUNNING;
        // Fixed starting points for calibration. The reset values are set as well, so a later
        // ZELT_ResetInternalVars returns to these.
        s.lt = s.lt_reset = 180;
        s.rt = s.rt_reset = 300;
        s.calib_left = s.left;
        s.calib_right = s.right;
        printf(RED "Calibration Start...Mode(%d) count = %d\n" RESET, g_calib_state, g_calib_count);
        ZELT_ResetAxis(1);
        // The starting pass only sets things up; the image is first looked at in the next one.
        return 1;
    }
    // Below 40 nothing is analysed and 0 is returned, except during calibration.
    if (g_calib_state == 0 && c->gpsSpeed < 40) return 0;
    lanefind_copy_frame(image);
    lanefind_smooth();
    // The steps feed each other through the static buffers, so their order is fixed: brightness,
    // smoothed picture, edges, lines.
    lanefind_edge_detect(30, 50);
    int count = lanefind_hough_lines(rho, theta, 10, 5, 1, LANE_MAX_LINES);
    if (count > 0) {
        lane_choose_lines(count);
        s.lines = count;
        // Comes before ZELT_Warning, so a departure decided in this pass reaches the segment with
        // the next publish.
        lanefind_publish();
    } else {
        s.status = LANE_STATUS_NONE;
    }
    if (calibrate != 1) {
        // While calibration is still running no departure is judged; warnings resume once it is
        // done.
        ZELT_Warning();
    } else if (g_calib_state == LANE_CALIB_RUNNING) {
        lanefind_calibration_check();
    } else if (g_calib_state == LANE_CALIB_DONE) {
        ZELT_Warning();
    }
    // The next pass counts on empty votes, mask and gradients.
    lanefind_clear_buffers();
    return 1;
}

// ----------------------------------------------------------------- access

lane_state* lanefind_state() { return &g_lane; }
uint8_t* lanefind_edge_image() { return g_edge; }
const uint8_t* lanefind_smooth_image() { return g_smooth; }
const lane_line_rec* lanefind_lines() { return g_lines; }
int lanefind_region_x0(int row) { return row >= 0 && row < H ? g_x0[row] : 0; }
int lanefind_region_x1(int row) { return row >= 0 && row < H ? g_x1[row] : 0; }
int lanefind_departed() { return g_departed; }
int lanefind_side() { return g_side; }

// Returns the state to its starting values but leaves buffers and angle tables alone. The region
// rows are 0 afterwards and the segment is unset, so ZELT_ResetAxis and lanefind_set_segment have
// to follow.
void lanefind_reset_module()
{
    memset(&g_lane, 0, sizeof g_lane);
    g_lane.settle = 3;
    g_lane.left_margin = g_lane.right_margin = 30;
    g_departed = 1;
    g_side = 3;
    g_frame_count = 0;
    g_reset_countdown = 90;
    g_warning_set = false;
    g_warning_tick = 0;
    g_calib_state = g_calib_running = g_calib_count = 0;
    g_segment = nullptr;
}

}  // extern "C"
