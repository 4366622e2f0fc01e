// Reads NMEA lines on stdin and prints what the parser makes of each, one
// line out per line in, each on a fresh GPS record:
//   MASK STATUS MODE LAT LON SPEED_KMH YEAR-MM-DD HH:MM:SS
#include <cstdio>
#include <cstring>

#include "event/event_nmea.h"

int main()
{
    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = '\0';
        gps_fix_data r;
        memset(&r, 0, sizeof r);
        int mask = nmea_parse_sentence(line, &r);
        printf("%d %d %d %.9f %.9f %.6f %04d-%02d-%02d %02d:%02d:%02d\n", mask, r.status, r.mode, r.latitude,
               r.longitude, r.speed, r.tm.tm_year + 1900, r.tm.tm_mon + 1, r.tm.tm_mday, r.tm.tm_hour, r.tm.tm_min,
               r.tm.tm_sec);
    }
    return 0;
}
