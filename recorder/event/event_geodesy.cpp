// Geoid separation, ECEF conversion and dilution of precision.
#include "event/event_geodesy.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Radians per degree: multiply to get radians, divide to get degrees.
constexpr double kDeg = kPi / 180;

// WGS-84.
constexpr double kA = 6378137.0;
constexpr double kF = 1 / 298.257223563;
// Square of the first eccentricity, about 0.00669, derived from the flattening.
constexpr double kE2 = kF * (2 - kF);

// EGM96 geoid separations in whole metres at every 10 degrees: rows from
// latitude -90 to 90, columns from longitude -180 to 180 (the last column
// repeats the first).
constexpr int kRows = 19, kCols = 37;
// Row r stands for latitude 10r - 90 and column c for longitude 10c - 180. The repeated last
// column lets interpolation read column c + 1 up to longitude 180 without wrapping.
constexpr int8_t kGeoid[kRows][kCols] = {
    {-30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30, -30},  // -90
    {-53, -53, -52, -51, -48, -42, -39, -37, -28, -22, -25, -22, -21, -20, -18, -17, -13, -10, -7, -3, 1, 4, 4, 6, 8, 5, 4, -2, -14, -24, -34, -41, -49, -50, -54, -51, -53},  // -80
    {-62, -63, -61, -57, -52, -44, -37, -33, -26, -21, -10, 4, 5, 0, 3, 1, 2, 9, 14, 14, 16, 21, 21, 27, 26, 17, 16, 8, -6, -18, -29, -37, -44, -55, -56, -59, -62},  // -70
    {-46, -43, -37, -32, -30, -27, -24, -23, -17, -11, -4, 9, 20, 20, 22, 24, 21, 17, 15, 20, 25, 29, 34, 33, 33, 29, 25, 9, -3, -14, -25, -31, -33, -30, -35, -44, -46},  // -60
    {-17, -19, -18, -16, -17, -16, -10, -11, -9, -3, 5, 11, 12, 2, 3, 11, 20, 27, 25, 25, 33, 38, 45, 45, 38, 40, 27, 13, -2, -15, -23, -22, -19, -17, -14, -10, -17},  // -50
    {21, 6, 1, -7, -12, -13, -13, -10, -7, -1, 7, 23, 14, -3, -7, 6, 21, 23, 17, 25, 29, 33, 38, 40, 29, 23, 13, -2, -21, -33, -34, -27, -15, -2, 5, 19, 21},  // -40
    {48, 23, 6, -1, -9, -13, -10, -8, -4, 1, 8, 37, 18, 3, -9, 3, 10, 15, 21, 26, 34, 30, 14, 14, 15, 6, -9, -25, -38, -40, -23, -14, 13, 32, 33, 44, 48},  // -30
    {50, 26, 9, -1, -9, -11, -6, -2, -4, -1, 8, 34, 20, -8, -7, -6, -1, 12, 16, 23, 22, 7, -10, -11, -10, -21, -40, -48, -46, -26, 4, 24, 46, 57, 57, 64, 50},  // -20
    {35, 21, 11, 5, -3, -9, -11, -8, -12, -9, -1, 27, 3, -19, -12, -10, 4, 13, 11, 13, 6, -13, -27, -32, -38, -61, -76, -65, -27, -2, 36, 52, 69, 78, 63, 51, 35},  // -10
    {21, 15, 16, 13, 1, -13, -23, -20, -14, -4, 14, 14, -13, -26, -19, 2, 13, 19, 17, 9, -17, -10, -27, -49, -63, -89, -103, -63, -7, 34, 58, 77, 72, 63, 49, 32, 21},  // 0
    {13, 12, 10, 1, -11, -29, -39, -29, -12, 1, 1, -11, -42, -43, -16, 3, 17, 33, 23, 22, 2, -5, -10, -32, -58, -91, -96, -63, -25, 11, 52, 59, 61, 45, 35, 25, 13},  // 10
    {4, 9, 8, -7, -23, -39, -48, -34, -7, -11, -19, -47, -47, -33, -10, 17, 25, 30, 31, 27, 14, 10, 2, -31, -43, -61, -68, -60, -37, -13, 21, 38, 49, 41, 22, 9, 4},  // 20
    {-8, -5, -9, -16, -28, -40, -42, -30, -23, -27, -32, -52, -41, -18, 16, 30, 34, 43, 35, 28, 26, 16, 10, -18, -15, -39, -35, -34, -32, -24, 7, 30, 42, 19, 3, -7, -8},  // 30
    {-13, -11, -13, -21, -31, -37, -23, -18, -25, -33, -34, -35, -27, 1, 32, 59, 52, 49, 51, 46, 34, 39, 29, -16, -28, -41, -56, -67, -55, -29, 3, 23, 38, 17, -2, -11, -13},  // 40
    {-6, 5, 7, 0, -12, -18, -16, -17, -24, -35, -40, -26, -13, 24, 45, 62, 62, 58, 45, 48, 40, 27, 11, -12, -19, -33, -45, -42, -42, -30, -5, 15, 22, 20, 6, 3, -6},  // 50
    {0, 9, 15, 13, 11, 0, -16, -31, -42, -47, -42, -23, 5, 29, 49, 64, 61, 55, 48, 40, 19, 16, 11, 6, -4, -21, -31, -34, -34, -28, -17, 1, 12, 16, 14, 9, 0},  // 60
    {3, 1, -1, -1, -3, -8, -15, -25, -28, -26, -18, 3, 23, 30, 46, 57, 60, 56, 49, 42, 30, 20, 11, 3, -3, -9, -13, -13, -15, -9, -9, -6, -1, 2, 3, 4, 3},  // 70
    {4, 3, 1, 0, -2, -3, -1, 4, 3, 11, 15, 7, 18, 28, 34, 36, 32, 32, 34, 35, 30, 24, 18, 13, 9, 4, 2, 2, 2, 0, -1, -1, 0, 3, 1, 2, 4},  // 80
    {14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14},  // 90
};

}  // namespace

extern "C" {

// Interpolates bilinearly between the four surrounding grid points. For latitude 45, longitude 5,
// y is 13.5 and x is 18.5: the row at 40 degrees gives 48.5, the row at 50 gives 46.5, and the
// result is 47.5 metres. A non-finite input gives 0.
double nmea_geoid_separation(double latitude, double longitude)
{
    if (!std::isfinite(latitude) || !std::isfinite(longitude)) return 0;
    double lat = latitude < -90 ? -90 : latitude > 90 ? 90 : latitude;
    // Wraps any longitude into the grid: 190 becomes 10, the same place as -170. fmod keeps the
    // sign of its argument, so -190 yields -10 and needs the added 360.
    double lon = std::fmod(longitude + 180, 360);
    if (lon < 0) lon += 360;
    const double y = (lat + 90) / 10, x = lon / 10;
    int r = (int)y, c = (int)x;
    // At latitude 90, y is exactly 18 and row r + 1 would lie outside the table. Stepping back to
    // row 17 makes fy 1, which selects the last row exactly; the column check does the same at the
    // eastern edge.
    if (r > kRows - 2) r = kRows - 2;
    if (c > kCols - 2) c = kCols - 2;
    const double fy = y - r, fx = x - c;
    const double south = kGeoid[r][c] + (kGeoid[r][c + 1] - kGeoid[r][c]) * fx;
    const double north = kGeoid[r + 1][c] + (kGeoid[r + 1][c + 1] - kGeoid[r + 1][c]) * fx;
    return south + (north - south) * fy;
}

// Takes an earth-centred position in metres and velocity in metres per second. Writes angles in
// degrees, altitude and separation in metres, speed in km/h and climb in metres per second, and
// returns the flags of the fields it set.
int nmea_ecef_to_fix(const double pos[3], const double vel[3], gps_fix_data* r)
{
    const double x = pos[0], y = pos[1], z = pos[2];
    const double p = std::hypot(x, y);
    const double lon = std::atan2(y, x);
    // Fixed-point iteration on the latitude; converges to well below a
    // millimetre in a few steps for any point near the surface.
    double lat = std::atan2(z, p * (1 - kE2));
    double h = 0;
    for (int i = 0; i < 10; i++) {
        const double s = std::sin(lat), c = std::cos(lat);
        const double n = kA / std::sqrt(1 - kE2 * s * s);
        // This form of the height does not divide by cos(lat), so it also holds near the poles. On
        // the equator at p = kA, n equals kA and the height is 0.
        h = p * c + z * s - kA * kA / n;
        const double next = std::atan2(z, p * (1 - kE2 * n / (n + h)));
        // 1e-13 radians is less than a micrometre on the ground; the loop limit bounds the work if
        // this is not reached.
        const bool done = std::fabs(next - lat) < 1e-13;
        lat = next;
        if (done) break;
    }
    {
        // The loop computed h from the latitude before its last update, so the height is worked
        // out once more from the final one.
        const double s = std::sin(lat), c = std::cos(lat);
        const double n = kA / std::sqrt(1 - kE2 * s * s);
        h = p * c + z * s - kA * kA / n;
    }
    r->latitude = lat / kDeg;
    r->longitude = lon / kDeg;
    r->separation = nmea_geoid_separation(r->latitude, r->longitude);
    // h is the height above the ellipsoid; subtracting the geoid separation gives the height above
    // mean sea level.
    r->altitude = h - r->separation;

    // The velocity in the local east, north and up directions.
    const double sl = std::sin(lat), cl = std::cos(lat), so = std::sin(lon), co = std::cos(lon);
    // At latitude 0, longitude 0 these three projections reduce to east = vel[1], north = vel[2]
    // and up = vel[0].
    const double east = -so * vel[0] + co * vel[1];
    const double north = -sl * co * vel[0] - sl * so * vel[1] + cl * vel[2];
    const double up = cl * co * vel[0] + cl * so * vel[1] + sl * vel[2];
    r->speed = std::hypot(east, north) * 3.6;
    // With east as the first argument the angle runs clockwise from north. Due west comes out as
    // -90 and is shifted to 270.
    double course = std::atan2(east, north) / kDeg;
    if (course < 0) course += 360;
    r->course = course;
    r->climb = up;
    return NMEA_LATLON_SET | NMEA_ALTITUDE_SET | NMEA_SPEED_SET | NMEA_TRACK_SET | NMEA_CLIMB_SET;
}

// Inverts a row-major 4x4 matrix; 1 on success, 0 when it is singular. The input is copied first
// and out is written last, so both may be the same array and a failure leaves out unchanged.
int nmea_invert4(const double in[16], double out[16])
{
    // Gauss-Jordan with partial pivoting on [in | I].
    double m[4][8];
    double scale = 0;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            m[i][j] = in[i * 4 + j];
            m[i][j + 4] = i == j;
            scale = std::fmax(scale, std::fabs(in[i * 4 + j]));
        }
    // Rejects an all-zero matrix and one with an infinite entry before any division.
    if (!(scale > 0) || !std::isfinite(scale)) return 0;
    for (int col = 0; col < 4; col++) {
        int pivot = col;
        for (int i = col + 1; i < 4; i++)
            if (std::fabs(m[i][col]) > std::fabs(m[pivot][col])) pivot = i;
        // The limit is relative to the largest entry, so scaling the whole matrix does not change
        // the verdict. With a largest entry of 8, a pivot of 8e-12 or less counts as singular.
        if (std::fabs(m[pivot][col]) <= 1e-12 * scale) return 0;
        if (pivot != col)
            for (int j = 0; j < 8; j++) std::swap(m[pivot][j], m[col][j]);
        // The pivot is saved first because the loop overwrites m[col][col] with 1 on its way; k
        // below is saved for the same reason.
        const double d = m[col][col];
        for (int j = 0; j < 8; j++) m[col][j] /= d;
        for (int i = 0; i < 4; i++) {
            if (i == col || m[i][col] == 0) continue;
            const double k = m[i][col];
            for (int j = 0; j < 8; j++) m[i][j] -= k * m[col][j];
        }
    }
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) out[i * 4 + j] = m[i][j + 4];
    return 1;
}

// Computes the dilution values from the geometry of the satellites used in the fix. Returns 0 and
// leaves the old values in place when fewer than four can be matched or the geometry is
// degenerate.
int nmea_fill_dop(gps_fix_data* r)
{
    // Normal matrix of the line-of-sight rows (east, north, up, clock).
    double g[16] = {0};
    int n = 0;
    const int used = r->satellites_used < NMEA_MAX_SATELLITES ? r->satellites_used : NMEA_MAX_SATELLITES;
    for (int u = 0; u < used; u++) {
        if (r->used[u] <= 0) continue;
        int v = 0;
        while (v < NMEA_MAX_SATELLITES && !(r->view_prn[v] == r->used[u] && r->view_azimuth[v] >= 0)) v++;
        // A used satellite counts only if the view list has the same number with an azimuth of 0
        // or more; one without a known direction contributes no row.
        if (v == NMEA_MAX_SATELLITES) continue;
        const double el = r->view_elevation[v] * kDeg, az = r->view_azimuth[v] * kDeg;
        const double row[4] = {std::cos(el) * std::sin(az), std::cos(el) * std::cos(az), std::sin(el), 1};
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++) g[i * 4 + j] += row[i] * row[j];
        n++;
    }
    double q[16];
    // Position and clock make four unknowns, so fewer than four rows cannot determine them.
    if (n < 4 || !nmea_invert4(g, q)) return 0;
    // A degenerate geometry can still invert with rounding noise: no
    // variance may come out negative.
    for (int i = 0; i < 4; i++)
        if (!(q[i * 5] >= 0)) return 0;
    // The diagonal entries 0, 5, 10 and 15 are the east, north, up and clock variances. With 0.5,
    // 0.5 and 1.44 for the first three, hdop is 1, vdop 1.2 and pdop about 1.56.
    r->hdop = std::sqrt(q[0] + q[5]);
    r->vdop = std::sqrt(q[10]);
    r->pdop = std::sqrt(q[0] + q[5] + q[10]);
    r->tdop = std::sqrt(q[15]);
    r->gdop = std::sqrt(q[0] + q[5] + q[10] + q[15]);
    return NMEA_DOP_SET;
}

// Distance in metres from the earth's centre to the ellipsoid surface at a geodetic latitude in
// degrees: 6378137 at the equator, about 6356752 at the poles.
double nmea_earth_radius(double latitude)
{
    const double b = kA * (1 - kF);
    const double c = std::cos(latitude * kDeg), s = std::sin(latitude * kDeg);
    const double num = (kA * kA * c) * (kA * kA * c) + (b * b * s) * (b * b * s);
    const double den = (kA * c) * (kA * c) + (b * s) * (b * s);
    return std::sqrt(num / den);
}

// Takes degrees and returns metres along the ellipsoid. One degree of longitude on the equator
// makes both correction terms 0 and gives kA * 0.0174533, about 111319 metres.
double nmea_earth_distance(double lat1, double lon1, double lat2, double lon2)
{
    // Lambert's formula: the great-circle angle between the reduced
    // latitudes, corrected for the flattening.
    const double b1 = std::atan((1 - kF) * std::tan(lat1 * kDeg)), b2 = std::atan((1 - kF) * std::tan(lat2 * kDeg));
    // The longitude difference needs no wrapping, since the squared sine of its half repeats every
    // 360 degrees: 179 to -179 counts as 2 degrees apart.
    const double db = b2 - b1, dl = (lon2 - lon1) * kDeg;
    const double h = std::sin(db / 2) * std::sin(db / 2) + std::cos(b1) * std::cos(b2) * std::sin(dl / 2) * std::sin(dl / 2);
    // Rounding can lift h slightly above 1 for opposite points, and asin would then return NaN.
    const double sigma = 2 * std::asin(std::sqrt(std::fmin(1.0, h)));
    // Coincident points must leave here, because y below divides by sh * sh, which would be 0.
    if (sigma == 0) return 0;
    const double p = (b1 + b2) / 2, q = (b2 - b1) / 2;
    const double sp = std::sin(p), cp = std::cos(p), sq = std::sin(q), cq = std::cos(q);
    const double ch = std::cos(sigma / 2), sh = std::sin(sigma / 2);
    const double x = ch == 0 ? 0 : (sigma - std::sin(sigma)) * sp * sp * cq * cq / (ch * ch);
    const double y = (sigma + std::sin(sigma)) * cp * cp * sq * sq / (sh * sh);
    return kA * (sigma - kF / 2 * (x + y));
}

}  // extern "C"
