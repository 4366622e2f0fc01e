// Navigation maths beside the NMEA parser: geoid separation, earth-centred
// coordinates to a fix, and dilution of precision from the satellites used.
#pragma once

#include "event/event_nmea.h"

extern "C" {

// Height of the geoid above the WGS-84 ellipsoid in metres at a position,
// interpolated bilinearly in a 10-degree grid of EGM96 separations.
double nmea_geoid_separation(double latitude, double longitude);
// Earth-centred, earth-fixed position (m) and velocity (m/s) on WGS-84 into
// the fix: latitude, longitude, altitude above sea level (with the geoid
// separation), speed (km/h), course (degrees from north) and climb (m/s).
// Returns the change mask.
int nmea_ecef_to_fix(const double position[3], const double velocity[3], gps_fix_data* rec);
// Inverts a 4x4 row-major matrix; 0 (out untouched) when it is singular.
int nmea_invert4(const double in[16], double out[16]);
// PDOP, HDOP, VDOP, TDOP and GDOP from the geometry of the satellites used
// (the used PRNs found in the in-view list with a known position in the
// sky). Returns their mask bits, or 0 with fewer than four such satellites
// or a degenerate geometry (the record's values stay).
int nmea_fill_dop(gps_fix_data* rec);
// Distance of a point at a latitude from the earth's centre on WGS-84 (m).
double nmea_earth_radius(double latitude);
// Distance (m) between two positions on WGS-84 by Lambert's formula:
// within a few metres of the geodesic over thousands of kilometres.
double nmea_earth_distance(double lat1, double lon1, double lat2, double lon2);

}  // extern "C"
