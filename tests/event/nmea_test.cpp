// The NMEA parser on hand-written sentences: what each sentence changes in
// the GPS record, the refused ones, and the bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "event/event_nmea.h"

namespace {

gps_fix_data fresh()
{
    gps_fix_data r;
    memset(&r, 0, sizeof r);
    return r;
}

TEST(Nmea, SentencesAndWhatTheyChange)
{
    struct Case {
        const char* what;
        const char* line;
        int mask;  // -1: not checked
        // year: years since 1900; a two-digit year is always 20yy
        int status, mode;
        double lat, lon, speed;
        int mday, mon, year, hour, min, sec;
    } cases[] = {
        {"GP talker, fix", "$GPRMC,123519,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W*6A", 0x10000000 | 0x36A,
         1, 2, 48.1173, 11.516667, 18.52, 23, 2, 194, 12, 35, 19},
        {"GN talker like GP", "$GNRMC,220516,A,5133.82,N,00042.24,W,173.8,231.8,130694,004.2,W*6E", -1, 1, 2, 51.563667,
         -0.704, 321.8776, 13, 5, 194, 22, 5, 16},
        {"south and west", "$GPRMC,000001,A,3351.000,S,15112.000,W,0.0,0.0,010125,,*00", -1, 1, 2, -33.85, -151.2, 0, 1,
         0, 125, 0, 0, 1},
        {"wrong checksum decoded all the same", "$GPRMC,123519,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W*00",
         -1, 1, 2, 48.1173, 11.516667, 18.52, 23, 2, 194, 12, 35, 19},
        {"fewer than 10 fields: no time", "$GPRMC,123519,A,4807.038,N,01131.000,E,010.0,084.4", -1, 1, 2, 48.1173,
         11.516667, 18.52, 0, 0, 0, 0, 0, 0},
        {"exactly 8 fields", "$GPRMC,123519,A,4807.038,N,01131.000,E,010.0", -1, 1, 2, 48.1173, 11.516667, 18.52, 0, 0,
         0, 0, 0, 0},
        {"7 fields: too few", "$GPRMC,123519,A,4807.038,N,01131.000,E", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"GGA known, no decoder", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", 1, 0, 0, 0, 0, 0,
         0, 0, 0, 0, 0, 0},
        {"unknown tag", "$GPXYZ,1,2,3", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"proprietary PGRMC is not an RMC", "$PGRMC,A,218.8,100,,,,,,A,3,1,2,4,30", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"void status, no fix yet", "$GPRMC,123519,V,,,,,,,230394,,*00", 0x1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"status neither A nor V", "$GPRMC,123519,D,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W", 0, 0, 0, 0, 0, 0,
         0, 0, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        gps_fix_data r = fresh();
        int mask = nmea_parse_sentence(c.line, &r);
        if (c.mask >= 0) {
            EXPECT_EQ(mask, c.mask) << c.what;
        }
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.mode, c.mode) << c.what;
        EXPECT_NEAR(r.latitude, c.lat, 1e-5) << c.what;
        EXPECT_NEAR(r.longitude, c.lon, 1e-5) << c.what;
        EXPECT_NEAR(r.speed, c.speed, 1e-6) << c.what;
        EXPECT_EQ(r.tm.tm_mday, c.mday) << c.what;
        EXPECT_EQ(r.tm.tm_mon, c.mon) << c.what;
        EXPECT_EQ(r.tm.tm_year, c.year) << c.what;
        EXPECT_EQ(r.tm.tm_hour, c.hour) << c.what;
        EXPECT_EQ(r.tm.tm_min, c.min) << c.what;
        EXPECT_EQ(r.tm.tm_sec, c.sec) << c.what;
    }
}

TEST(Nmea, FixLostThenRegained)
{
    gps_fix_data r = fresh();
    nmea_parse_sentence("$GPRMC,123519,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W", &r);
    EXPECT_EQ(nmea_parse_sentence("$GPRMC,123520,V,,,,,,,230394,,", &r), NMEA_STATUS_SET | NMEA_MODE_SET | 0x1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.mode, 1);
    EXPECT_NEAR(r.latitude, 48.1173, 1e-5);  // the position stays
    int mask = nmea_parse_sentence("$GPRMC,123521,A,4807.040,N,01131.000,E,0,0,230394,,", &r);
    EXPECT_EQ(mask & (NMEA_STATUS_SET | NMEA_MODE_SET), NMEA_STATUS_SET | NMEA_MODE_SET);
    EXPECT_EQ(r.status, 1);
    // The same fix time again: no new-time bit.
    EXPECT_EQ(nmea_parse_sentence("$GPRMC,123521,A,4807.040,N,01131.000,E,0,0,230394,,", &r) & 0x10000000, 0);
}

TEST(Nmea, MidnightAndNewYear)
{
    struct Step {
        const char* line;
        int mday, mon, year, hour;
    } steps[] = {
        {"$GPRMC,235959,A,4807.038,N,01131.000,E,0,0,311226,,", 31, 11, 126, 23},
        // After midnight the sentence's own date holds: no day 32, the year moves on.
        {"$GPRMC,000000,A,4807.038,N,01131.000,E,0,0,010127,,", 1, 0, 127, 0},
        {"$GPRMC,000001,A,4807.038,N,01131.000,E,0,0,010127,,", 1, 0, 127, 0},
    };
    gps_fix_data r = fresh();
    for (auto& s : steps) {
        nmea_parse_sentence(s.line, &r);
        EXPECT_EQ(r.tm.tm_mday, s.mday) << s.line;
        EXPECT_EQ(r.tm.tm_mon, s.mon) << s.line;
        EXPECT_EQ(r.tm.tm_year, s.year) << s.line;
        EXPECT_EQ(r.tm.tm_hour, s.hour) << s.line;
    }
    EXPECT_DOUBLE_EQ(r.fix_time, 1798761601.0);  // 2027-01-01 00:00:01 UTC
}

TEST(Nmea, UtcSecondsMatchTheCalendar)
{
    struct {
        int year, mon, mday, hour;
        double seconds;
    } cases[] = {
        {70, 0, 1, 0, 0},
        {124, 1, 29, 12, 1709208000},  // leap day
        {124, 0, 15, 0, 1705276800},   // January of a leap year
        {100, 2, 1, 0, 951868800},     // 2000 is a leap year
        {200, 0, 1, 0, 4102444800},    // 2100 is no leap year
    };
    for (auto& c : cases) {
        struct tm t;
        memset(&t, 0, sizeof t);
        t.tm_year = c.year;
        t.tm_mon = c.mon;
        t.tm_mday = c.mday;
        t.tm_hour = c.hour;
        EXPECT_DOUBLE_EQ(nmea_utc_seconds(&t), c.seconds) << c.year << "-" << c.mon;
        EXPECT_DOUBLE_EQ(nmea_utc_seconds(&t), (double)timegm(&t));
    }
}

TEST(Nmea, GsaFixModeSatellitesAndDilution)
{
    gps_fix_data r = fresh();
    EXPECT_EQ(nmea_parse_sentence("$GPGSA,A,3,22,19,18,27,14,03,,,,,,,3.1,2.0,2.4*36", &r), 0x101C00 | NMEA_MODE_SET);
    EXPECT_EQ(r.mode, 3);
    EXPECT_EQ(r.satellites_used, 6);
    EXPECT_EQ(r.used[0], 22);
    EXPECT_EQ(r.used[5], 3);
    EXPECT_DOUBLE_EQ(r.pdop, 3.1);
    EXPECT_DOUBLE_EQ(r.hdop, 2.0);
    EXPECT_DOUBLE_EQ(r.vdop, 2.4);
    // Too few fields.
    EXPECT_EQ(nmea_parse_sentence("$GPGSA,A,3,22,19,18,27,14,03,,,,,,3.1,2.0", &r), 1);
    // A long satellite list stays within the record.
    std::string many = "$GPGSA,A,3";
    for (int i = 1; i <= 40; i++) many += "," + std::to_string(i);
    many += ",1.0,1.0,1.0";
    gps_fix_data big = fresh();
    nmea_parse_sentence(many.c_str(), &big);
    EXPECT_EQ(big.satellites_used, NMEA_MAX_SATELLITES);
    EXPECT_EQ(big.used[NMEA_MAX_SATELLITES - 1], NMEA_MAX_SATELLITES);
}

TEST(Nmea, OverlongLinesAndFieldFloods)
{
    gps_fix_data r = fresh();
    std::string longline = "$GPRMC,123519,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W" + std::string(200, '0');
    EXPECT_EQ(nmea_parse_sentence(longline.c_str(), &r), 1);
    EXPECT_EQ(r.status, 0);
    std::string commas = "$GPRMC" + std::string(150, ',');
    EXPECT_EQ(nmea_parse_sentence(commas.c_str(), &r), 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(nmea_parse_sentence("", &r), 0);
    EXPECT_EQ(nmea_parse_sentence("$", &r), 0);
    EXPECT_EQ(nmea_parse_sentence("$GPRMC,ab,A,x,N,y,E,z,,qq", &r) & NMEA_STATUS_SET, NMEA_STATUS_SET);
    EXPECT_EQ(r.latitude, 0);  // malformed numbers read as 0
}

}  // namespace
