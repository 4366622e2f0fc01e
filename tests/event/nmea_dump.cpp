// Reads lines on stdin and prints what the parser and its routines make of
// each, one line out per line in, for the oracles beside it:
//   nmea_dump          NMEA -> MASK STATUS MODE LAT LON SPEED_KMH YEAR-MM-DD HH:MM:SS
//                      (the receiver's parser, a fresh record per line)
//   nmea_dump decode   NMEA -> a JSON object: the decoder of the sentence's tag
//                      (RMC, GSA, GGA, GLL, GSV, ZDA) on a fresh record
//   nmea_dump geoid    "LAT LON" -> separation in metres
//   nmea_dump ecef     "X Y Z VX VY VZ" -> LAT LON ELLIPSOID_HEIGHT SPEED_KMH COURSE CLIMB
//   nmea_dump dop      NMEA lines into one record; a line "DOP" prints
//                      "MASK PDOP HDOP VDOP TDOP GDOP" and starts a new record
//   nmea_dump write    a sentence text -> the writer's bytes on stdout
//   nmea_dump distance "LAT1 LON1 LAT2 LON2" -> RADIUS_AT_LAT1 DISTANCE
//   nmea_dump gps      "WEEK SECONDS" -> UTC, then UTC -> "WEEK SECONDS"
//   nmea_dump iso      ISO 8601 text -> SECONDS TEXT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "event/event_geodesy.h"
#include "event/event_nmea.h"

namespace {

gps_fix_data fresh()
{
    gps_fix_data r;
    memset(&r, 0, sizeof r);
    return r;
}

int decode(const char* line, gps_fix_data* r)
{
    static const struct {
        const char* tag;
        int (*decoder)(int, char*[], gps_fix_data*);
    } kDecoders[] = {{"RMC", nmea_decode_rmc}, {"GSA", nmea_decode_gsa}, {"GGA", nmea_decode_gga},
                     {"GLL", nmea_decode_gll}, {"GSV", nmea_decode_gsv}, {"ZDA", nmea_decode_zda}};
    char buf[NMEA_MAX_LINE + 1];
    char* fields[NMEA_MAX_FIELDS];
    int count = nmea_split(line, buf, fields);
    if (count < 0 || strlen(fields[0]) != 5) return -1;
    for (const auto& d : kDecoders)
        if (!strcmp(fields[0] + 2, d.tag)) return d.decoder(count, fields, r);
    return -1;
}

void print_json(int mask, const gps_fix_data& r)
{
    printf("{\"mask\": %d, \"status\": %d, \"mode\": %d, \"lat\": %.9f, \"lon\": %.9f, \"speed\": %.6f, "
           "\"alt\": %.4f, \"sep\": %.4f, \"used\": %d, \"hdop\": %.4f, \"pdop\": %.4f, \"vdop\": %.4f, "
           "\"date\": [%d, %d, %d], \"time\": [%d, %d, %d, %.6f], \"visible\": %d, \"view\": [",
           mask, r.status, r.mode, r.latitude, r.longitude, r.speed, r.altitude, r.separation, r.satellites_used,
           r.hdop, r.pdop, r.vdop, r.tm.tm_year + 1900, r.tm.tm_mon + 1, r.tm.tm_mday, r.tm.tm_hour, r.tm.tm_min,
           r.tm.tm_sec, r.frac_seconds, r.satellites_visible);
    for (int i = 0; i < NMEA_MAX_SATELLITES; i++)
        printf("%s[%d, %d, %d, %d]", i ? ", " : "", r.view_prn[i], r.view_elevation[i], r.view_azimuth[i],
               r.view_snr[i]);
    printf("]}\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    char line[4096];
    gps_fix_data stream = fresh();
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = '\0';
        gps_fix_data r = fresh();
        if (mode.empty()) {
            int mask = nmea_parse_sentence(line, &r);
            printf("%d %d %d %.9f %.9f %.6f %04d-%02d-%02d %02d:%02d:%02d\n", mask, r.status, r.mode, r.latitude,
                   r.longitude, r.speed, r.tm.tm_year + 1900, r.tm.tm_mon + 1, r.tm.tm_mday, r.tm.tm_hour, r.tm.tm_min,
                   r.tm.tm_sec);
        } else if (mode == "decode") {
            print_json(decode(line, &r), r);
        } else if (mode == "geoid") {
            double lat = 0, lon = 0;
            if (sscanf(line, "%lf %lf", &lat, &lon) != 2) return 2;
            printf("%.6f\n", nmea_geoid_separation(lat, lon));
        } else if (mode == "ecef") {
            double p[3], v[3];
            if (sscanf(line, "%lf %lf %lf %lf %lf %lf", &p[0], &p[1], &p[2], &v[0], &v[1], &v[2]) != 6) return 2;
            nmea_ecef_to_fix(p, v, &r);
            printf("%.12f %.12f %.6f %.6f %.6f %.6f\n", r.latitude, r.longitude, r.altitude + r.separation, r.speed,
                   r.course, r.climb);
        } else if (mode == "dop") {
            if (!strcmp(line, "DOP")) {
                int mask = nmea_fill_dop(&stream);
                printf("%d %.9f %.9f %.9f %.9f %.9f\n", mask, stream.pdop, stream.hdop, stream.vdop, stream.tdop,
                       stream.gdop);
                stream = fresh();
            } else if (decode(line, &stream) < 0) {
                return 2;
            }
        } else if (mode == "distance") {
            double a, b, c, d;
            if (sscanf(line, "%lf %lf %lf %lf", &a, &b, &c, &d) != 4) return 2;
            printf("%.6f %.6f\n", nmea_earth_radius(a), nmea_earth_distance(a, b, c, d));
        } else if (mode == "gps") {
            int week = 0;
            double sow = 0;
            if (sscanf(line, "%d %lf", &week, &sow) != 2) return 2;
            const double utc = nmea_gps_to_utc(week, sow);
            nmea_utc_to_gps(utc, &week, &sow);
            printf("%.3f %d %.3f\n", utc, week, sow);
        } else if (mode == "iso") {
            char text[64];
            const double t = nmea_iso8601_to_seconds(line);
            printf("%.6f %s\n", t, nmea_seconds_to_iso8601(t, text, sizeof text));
        } else if (mode == "write") {
            if (nmea_send(1, "%s", line) < 0) printf("REFUSED\r\n");
            fflush(stdout);
        } else {
            return 2;
        }
    }
    return 0;
}
