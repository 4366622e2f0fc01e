// The NMEA parser on hand-written sentences: what each sentence changes in
// the GPS record, the refused ones, and the bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include <unistd.h>

#include "event/event_geodesy.h"
#include "event/event_nmea.h"

namespace {

// Zeroes the whole record, so an expected 0 in the tables below means that the field was left
// alone or written as 0. nmea_clear_fix() gives a different start: after it an unset course reads
// as NaN.
gps_fix_data fresh()
{
    gps_fix_data r;
    memset(&r, 0, sizeof r);
    return r;
}

// Each row gets its own record, because the result depends on what the record held before. A void
// sentence returns 0x1 here on an empty record, but adds the status and mode bits in
// FixLostThenRegained, where a fix is lost.
TEST(Nmea, SentencesAndWhatTheyChange)
{
    struct Case {
        const char* what;
        const char* line;
        int mask;  // -1: not checked
        // year: years since 1900; a two-digit year is always 20yy
        int status, mode;
        // Signed degrees and km/h. 4807.038 is 48 + 7.038 / 60 = 48.1173, 00042.24 W is -(42.24 /
        // 60) = -0.704, and 173.8 knots * 1.852 = 321.8776.
        double lat, lon, speed;
        // Months count from 0 as in struct tm, so 230394 becomes 23, 2, 194. Date and time are
        // judged apart: day 60 drops the date but keeps 10:05:38, and hour 25 drops the time but
        // keeps the date.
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
        // No checksum guards a line: a date or time out of range is not taken.
        {"day 60 of month 31", "$GPRMC,100538.00,A,4807.038,N,01131.000,E,0,173.8,603187,,", -1, 1, 2, 48.1173,
         11.516667, 0, 0, 0, 0, 10, 5, 38},
        {"positions beyond 90 and 180 degrees", "$GPRMC,123519,A,9107.038,N,338139999999,E,010.0,084.4,230394,,", -1, 1,
         2, 0, 0, 18.52, 23, 2, 194, 12, 35, 19},
        {"hour 25", "$GPRMC,256199,A,4807.038,N,01131.000,E,0,0,230394,,", -1, 1, 2, 48.1173, 11.516667, 0, 23, 2,
         194, 0, 0, 0},
    };
    for (auto& c : cases) {
        gps_fix_data r = fresh();
        int mask = nmea_parse_sentence(c.line, &r);
        if (c.mask >= 0) {
            EXPECT_EQ(mask, c.mask) << c.what;
        }
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.mode, c.mode) << c.what;
        // The table rounds 11 + 31 / 60 to 11.516667, so an exact comparison would fail. 1e-5
        // degrees of latitude is about one metre.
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

// One record goes through all the sentences, so their order matters: each result is judged against
// the state the sentence before it left.
TEST(Nmea, FixLostThenRegained)
{
    gps_fix_data r = fresh();
    nmea_parse_sentence("$GPRMC,123519,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W", &r);
    // Status falls from 1 to 0 and mode from 2 to 1, and both changes are reported. Mode 1 differs
    // from the 0 of a record that has had no sentence yet.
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
    // The record lives outside the loop, so the second sentence meets a stored 23:59:59 on 31
    // December. Moving the day on for the passed midnight and also taking the new date would count
    // the day twice.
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

// tm_year counts from 1900, so 124 is 2024 and 200 is 2100. The rows pick dates on both sides of
// the leap day and the two kinds of century year, where a day count goes wrong most easily.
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
        // timegm() reads the fields as UTC, so the second opinion does not depend on the time zone
        // of the host. It may normalise the struct it is given; t is built anew for every row.
        EXPECT_DOUBLE_EQ(nmea_utc_seconds(&t), (double)timegm(&t));
    }
}

// A GSA sentence has 18 fields: the tag, two modes, twelve satellite slots and three dilutions.
// Six slots are filled here, so satellites_used is 6 although twelve are sent.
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
    // Every number equals its place in the list, so used[i] must be i + 1. The last kept entry
    // then equals the size of the list, and a skipped or shifted satellite would show.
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
    // The start is a good sentence with status A. A parser that cut the line at its bound instead
    // of refusing it would set the status to 1.
    std::string longline = "$GPRMC,123519,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W" + std::string(200, '0');
    EXPECT_EQ(nmea_parse_sentence(longline.c_str(), &r), 1);
    EXPECT_EQ(r.status, 0);
    // The bound counts the whole line, the part after "*" too.
    std::string rmc = "$GPRMC,123519,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W*6A";
    // Pads the sentence to exactly NMEA_MAX_LINE characters, not counting the terminator. This is
    // the longest line taken; one more blank below gets it refused.
    std::string at_bound = rmc + std::string(NMEA_MAX_LINE - rmc.size(), ' ');
    EXPECT_NE(nmea_parse_sentence(at_bound.c_str(), &r), 1);
    EXPECT_EQ(r.status, 1);
    // A record of its own is needed, since r already holds status 1 from the line at the bound and
    // would hide a wrongly accepted line.
    gps_fix_data over = fresh();
    EXPECT_EQ(nmea_parse_sentence((at_bound + " ").c_str(), &over), 1);
    EXPECT_EQ(over.status, 0);
    r = fresh();
    // 150 commas make 151 fields, counting the tag. The refusal must come before more pointers are
    // stored than the field array has room for.
    std::string commas = "$GPRMC" + std::string(150, ',');
    EXPECT_EQ(nmea_parse_sentence(commas.c_str(), &r), 1);
    EXPECT_EQ(r.status, 0);
    // With no tag to look up the result is 0, not the 1 that a known but undecoded sentence gives.
    EXPECT_EQ(nmea_parse_sentence("", &r), 0);
    EXPECT_EQ(nmea_parse_sentence("$", &r), 0);
    // Bad numbers do not refuse the sentence: the A in the status field still sets a fix, and the
    // numbers themselves count as 0.
    EXPECT_EQ(nmea_parse_sentence("$GPRMC,ab,A,x,N,y,E,z,,qq", &r) & NMEA_STATUS_SET, NMEA_STATUS_SET);
    EXPECT_EQ(r.latitude, 0);  // malformed numbers read as 0
    // A mantissa too long for an integer is read as strtod reads it.
    gps_fix_data big = fresh();
    // The 25 digits are about 1.2e24, far above the 1.8e19 that an unsigned 64-bit integer can
    // hold. Summing the digits in an integer would wrap and give a wrong speed.
    nmea_parse_sentence("$GPRMC,123519,A,4807.038,N,01131.000,E,1234567890123456789012345,084.4,230394,,", &big);
    EXPECT_DOUBLE_EQ(big.speed, 1234567890123456789012345.0 * 1.852);
}

}  // namespace

namespace {

// Feeds the decoder named by the sentence's tag, as a caller beside the
// receiver would.
int feed(const char* line, gps_fix_data* r)
{
    // One byte more than the longest line allowed, for the terminator.
    char buf[NMEA_MAX_LINE + 1];
    char* f[NMEA_MAX_FIELDS];
    int n = nmea_split(line, buf, f);
    if (n < 0) return -1;
    // The first field comes without its "$", so "GPGGA" + 2 leaves "GGA". Talkers such as GP, GL,
    // GB and II thus reach the same decoder.
    const char* tag = f[0] + 2;
    if (!strcmp(tag, "GGA")) return nmea_decode_gga(n, f, r);
    if (!strcmp(tag, "GLL")) return nmea_decode_gll(n, f, r);
    if (!strcmp(tag, "GSV")) return nmea_decode_gsv(n, f, r);
    if (!strcmp(tag, "ZDA")) return nmea_decode_zda(n, f, r);
    return nmea_parse_sentence(line, r);
}

TEST(NmeaDecoders, GgaStatusAltitudeClimbAndSeparation)
{
    gps_fix_data r = fresh();
    // The table leaves GGA alone; its decoder reads it.
    EXPECT_EQ(nmea_parse_sentence("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", &r), 1);
    EXPECT_EQ(r.status, 0);
    // The fix quality goes into the status as sent: 2 here for differential, 1 in the next
    // sentence.
    int mask = feed("$GPGGA,123519,4807.038,N,01131.000,E,2,08,0.9,545.4,M,46.9,M,,*47", &r);
    EXPECT_EQ(mask & (NMEA_STATUS_SET | NMEA_LATLON_SET | NMEA_ALTITUDE_SET), NMEA_STATUS_SET | NMEA_LATLON_SET |
                                                                                 NMEA_ALTITUDE_SET);
    EXPECT_EQ(mask & NMEA_CLIMB_SET, 0);  // one altitude gives no climb
    EXPECT_EQ(r.status, 2);               // differential
    EXPECT_EQ(r.satellites_used, 8);
    EXPECT_DOUBLE_EQ(r.altitude, 545.4);
    EXPECT_DOUBLE_EQ(r.separation, 46.9);
    // Four seconds later, 10 m higher; no separation given: the geoid's.
    mask = feed("$GPGGA,123523,4807.038,N,01131.000,E,1,08,0.9,555.4,M,,M,,", &r);
    EXPECT_TRUE(mask & NMEA_CLIMB_SET);
    EXPECT_NEAR(r.climb, 2.5, 1e-9);
    EXPECT_EQ(r.status, 1);
    EXPECT_DOUBLE_EQ(r.separation, nmea_geoid_separation(r.latitude, r.longitude));
    EXPECT_NEAR(r.separation, 47.5, 2.0);  // EGM96 near Munich
    // Across midnight the climb still takes the one second between.
    feed("$GPGGA,235959,4807.038,N,01131.000,E,1,08,0.9,100.0,M,,M,,", &r);
    feed("$GPGGA,000000,4807.038,N,01131.000,E,1,08,0.9,99.0,M,,M,,", &r);
    EXPECT_NEAR(r.climb, -1.0, 1e-9);
    // Quality 0: no fix, the position stays.
    mask = feed("$GPGGA,000001,,,,,0,00,99.99,,,,,,", &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mask & NMEA_LATLON_SET, 0);
    EXPECT_NEAR(r.latitude, 48.1173, 1e-5);
    EXPECT_EQ(feed("$GPGGA,000001,4807.038,N", &r), 1);  // too few fields
}

// Two fields decide: the status must be A, and the mode letter, where there is one, gives 1 for A,
// 2 for D and a refusal for N. A missing mode counts as a plain fix.
TEST(NmeaDecoders, GllRefusesWhatIsNoFix)
{
    struct {
        const char* line;
        int status;  // -1: refused, record unchanged
    } cases[] = {
        {"$GPGLL,3926.7952,N,12000.5947,W,022732,A,A*58", 1},
        {"$GPGLL,3926.7952,N,12000.5947,W,022732,A,D", 2},
        {"$IIGLL,5924.462,N,01030.048,E,062216,A*38", 1},  // before NMEA 2.3: no mode
        {"$GPGLL,3926.7952,N,12000.5947,W,022732,V,A", -1},
        {"$GPGLL,3926.7952,N,12000.5947,W,022732,A,N", -1},
        {"$GPGLL,3926.7952,N,12000.5947,W", -1},
    };
    for (auto& c : cases) {
        gps_fix_data r = fresh();
        int mask = feed(c.line, &r);
        if (c.status < 0) {
            // A refusal may return 0 or the 1 of a known tag, so the record is what counts. Its
            // hour would be 2 or its latitude about 39.4 if fields were stored before the status
            // was checked.
            EXPECT_LE(mask, 1) << c.line;
            EXPECT_EQ(r.latitude, 0) << c.line;
            EXPECT_EQ(r.tm.tm_hour, 0) << c.line;
            continue;
        }
        EXPECT_EQ(r.status, c.status) << c.line;
        EXPECT_NE(r.latitude, 0) << c.line;
        EXPECT_TRUE(mask & NMEA_TIME_SET) << c.line;
    }
}

// A part holds up to four satellites and its number decides where they go: part n starts at slot
// (n - 1) * 4. Part 3 therefore fills slots 8 to 10 even though part 2 was lost.
TEST(NmeaDecoders, GsvPartsFillOneBoundedList)
{
    gps_fix_data r = fresh();
    // The first of three parts reports only that the receiver is alive. The satellite bit comes
    // with the last part, so a caller waiting for it sees the list after the final part.
    EXPECT_EQ(feed("$GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,12,13,06,292,00*74", &r), NMEA_ONLINE_SET);
    EXPECT_EQ(r.satellites_visible, 11);
    EXPECT_EQ(feed("$GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00", &r), NMEA_ONLINE_SET | NMEA_SATELLITE_SET);
    EXPECT_EQ(r.view_prn[0], 3);
    EXPECT_EQ(r.view_prn[8], 22);
    EXPECT_EQ(r.view_azimuth[10], 244);
    EXPECT_EQ(r.view_prn[4], 0);  // part 2 never came
    // A part beyond the count is refused and changes nothing.
    EXPECT_EQ(feed("$GPGSV,3,4,11,30,10,100,20", &r), 0);
    EXPECT_EQ(r.satellites_visible, 11);
    EXPECT_EQ(r.view_prn[0], 3);
    // A new first part starts the list again.
    feed("$GLGSV,1,1,02,65,10,100,20,66,,,30", &r);
    EXPECT_EQ(r.satellites_visible, 2);
    EXPECT_EQ(r.view_prn[0], 65);
    EXPECT_EQ(r.view_azimuth[1], -1);  // no position in the sky
    EXPECT_EQ(r.view_prn[8], 0);
    // Thirty satellites in eight parts: the list keeps twenty.
    for (int part = 1; part <= 8; part++) {
        // The satellite number is part * 10 + place, so an entry tells where it came from. Slots
        // 16 to 19 belong to part 5, and the last one holds 5 * 10 + 3 = 53. Parts 6 to 8 find no
        // room.
        std::string s = "$GPGSV,8," + std::to_string(part) + ",30";
        for (int j = 0; j < 4; j++) s += "," + std::to_string(part * 10 + j) + ",45,100,40";
        feed(s.c_str(), &r);
    }
    EXPECT_EQ(r.satellites_visible, NMEA_MAX_SATELLITES);
    EXPECT_EQ(r.view_prn[NMEA_MAX_SATELLITES - 1], 53);
    // Numbers no receiver sends stay within the list.
    feed("$GPGSV,999999999,999999999,-3,01,10,100,20", &r);
    EXPECT_EQ(r.satellites_visible, 0);
    EXPECT_EQ(r.view_prn[NMEA_MAX_SATELLITES - 1], 53);
    // An NMEA 4.10 signal id alone is no satellite.
    feed("$GBGSV,1,1,00,0*77", &r);
    EXPECT_EQ(r.view_prn[0], 0);
}

TEST(NmeaDecoders, ZdaDateAndRefusedFields)
{
    gps_fix_data r = fresh();
    // The fraction .456 lives in fix_time, since struct tm has whole seconds only. The year comes
    // with four digits here and is stored less 1900, so 1996 gives 96.
    EXPECT_EQ(feed("$GPZDA,172809.456,12,07,1996,00,00*57", &r), NMEA_ONLINE_SET | NMEA_TIME_SET | NMEA_NEW_TIME);
    EXPECT_EQ(r.tm.tm_year, 96);
    EXPECT_EQ(r.tm.tm_mon, 6);
    EXPECT_EQ(r.tm.tm_mday, 12);
    EXPECT_NEAR(r.fix_time, 837192489.456, 1e-6);
    // Day 0, month 13, a two-digit year, and the fields of another sentence under a ZDA tag. The
    // result is 0, without even the online bit.
    for (const char* bad : {"$GPZDA,172809,00,07,1996,00,00", "$GPZDA,172809,12,13,1996,00,00",
                            "$GPZDA,172809,12,07,96,00,00", "$GPZDA,220516,D,5133.82,N,00042.24,W"}) {
        gps_fix_data b = fresh();
        EXPECT_EQ(feed(bad, &b), 0) << bad;
        EXPECT_EQ(b.tm.tm_mon, 0) << bad;
        // The time stands before the date in the sentence, so a decoder that stored it straight
        // away would leave hour 17 or 22 behind. Date and time are taken together or not at all.
        EXPECT_EQ(b.tm.tm_hour, 0) << bad;
    }
}

// GGA carries a time but no date. When the time steps back from 23:59:59 to 00:00:00, the stored
// date has to move on by itself, with a carry into the month and the year.
TEST(NmeaDecoders, MidnightWithoutADateMovesToTheNextCalendarDay)
{
    struct {
        const char* rmc;
        int mday, mon, year;
    } cases[] = {
        {"$GPRMC,235959,A,4807.038,N,01131.000,E,0,0,310126,,", 1, 1, 126},   // 31 January
        {"$GPRMC,235959,A,4807.038,N,01131.000,E,0,0,280228,,", 29, 1, 128},  // leap year
        {"$GPRMC,235959,A,4807.038,N,01131.000,E,0,0,311226,,", 1, 0, 127},   // New Year
    };
    for (auto& c : cases) {
        gps_fix_data r = fresh();
        nmea_parse_sentence(c.rmc, &r);
        // Time-only sentences after midnight, before the next date.
        feed("$GPGGA,000000,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", &r);
        EXPECT_EQ(r.tm.tm_mday, c.mday) << c.rmc;
        EXPECT_EQ(r.tm.tm_mon, c.mon) << c.rmc;
        EXPECT_EQ(r.tm.tm_year, c.year) << c.rmc;
        // Works on a copy, because timegm() may rewrite the struct it is given.
        struct tm t = r.tm;
        EXPECT_DOUBLE_EQ(r.fix_time, (double)timegm(&t)) << c.rmc;
    }
}

TEST(NmeaWriter, ChecksumAndLineEnd)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Reads what the last nmea_send() left in the pipe. Call it only after a successful send: the
    // write end is still open, so reading an empty pipe would block.
    auto take = [&]() {
        char buf[512];
        ssize_t n = read(p[0], buf, sizeof buf);
        return std::string(buf, n > 0 ? (size_t)n : 0);
    };
    // The result counts the bytes written: 62 for the sentence, 3 for "*47" and 2 for the line end
    // make 67.
    EXPECT_EQ(nmea_send(p[1], "$GPGGA,123519,4807.038,N,01131.000,E,%d,08,0.9,545.4,M,46.9,M,,", 1), 67);
    EXPECT_EQ(take(), "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n");
    // Text that does not begin with "$" gets the line end but no checksum: 7 + 2 = 9 bytes.
    EXPECT_EQ(nmea_send(p[1], "PMTK%d", 220), 9);
    EXPECT_EQ(take(), "PMTK220\r\n");
    // With the "$" the text is one character longer than NMEA_MAX_LINE, so it is refused.
    EXPECT_EQ(nmea_send(p[1], "$%s", std::string(NMEA_MAX_LINE, 'x').c_str()), -1);
    // Both ends are closed, so the write below fails with a bad descriptor. Closing only the read
    // end would raise SIGPIPE, which ends the process by default.
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(nmea_send(p[1], "$GPTXT,x"), -1);  // a failed write
}

TEST(Geodesy, EcefAtHandPickedPoints)
{
    // The equatorial radius of the WGS84 ellipsoid in metres. The points in the table lie on its
    // surface, at the pole by way of the shorter half axis.
    const double a = 6378137.0;
    struct {
        double pos[3], vel[3];
        double lat, lon, speed, course, climb;
    } cases[] = {
        {{a, 0, 0}, {0, 0, 10}, 0, 0, 36, 0, 0},        // north along the meridian
        {{a, 0, 0}, {0, 10, 0}, 0, 0, 36, 90, 0},       // east
        {{a, 0, 0}, {5, 0, 0}, 0, 0, 0, 0, 5},          // straight up
        {{0, a, 0}, {10, 0, 0}, 0, 90, 36, 270, 0},     // at 90 E, +x points west
        {{0, 0, 6356752.314245}, {0, 0, -2}, 90, 0, 0, 0, -2},  // the north pole, falling
    };
    for (auto& c : cases) {
        gps_fix_data r = fresh();
        nmea_ecef_to_fix(c.pos, c.vel, &r);
        EXPECT_NEAR(r.latitude, c.lat, 1e-9);
        EXPECT_NEAR(r.longitude, c.lon, 1e-9);
        // The altitude is above sea level and the separation is sea level above the ellipsoid.
        // Their sum is the height over the ellipsoid, which is 0 for these points.
        EXPECT_NEAR(r.altitude + r.separation, 0, 1e-3);
        EXPECT_NEAR(r.speed, c.speed, 1e-9);
        // Without movement over ground there is no direction to compare.
        if (c.speed > 0) EXPECT_NEAR(r.course, c.course, 1e-9);
        EXPECT_NEAR(r.climb, c.climb, 1e-9);
    }
}

TEST(Geodesy, SingularMatrixIsRefused)
{
    // The second row is twice the first, so the determinant is 0 and there is no inverse. The 7 in
    // out shows that a refusal leaves the output as it was.
    double m[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 0, 0, 0, 1, 0};
    double out[16] = {7};
    EXPECT_EQ(nmea_invert4(m, out), 0);
    EXPECT_EQ(out[0], 7);
    // A diagonal matrix inverts entry by entry: 1 / 4 at index 5 and 1 / 10 at index 15.
    double id[16] = {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 5, 0, 0, 0, 0, 10};
    ASSERT_EQ(nmea_invert4(id, out), 1);
    EXPECT_DOUBLE_EQ(out[5], 0.25);
    EXPECT_DOUBLE_EQ(out[15], 0.1);
}

}  // namespace

namespace {

TEST(NmeaFix, ClearValidNamesAndMerge)
{
    gps_fix_data a = fresh();
    nmea_clear_fix(&a);
    EXPECT_EQ(nmea_valid_fields(&a), 0);
    char names[128];
    EXPECT_STREQ(nmea_field_names(nmea_valid_fields(&a), names, sizeof names), "");
    nmea_parse_sentence("$GPRMC,123519,A,4807.038,N,01131.000,E,010.0,084.4,230394,003.1,W", &a);
    const int valid = nmea_valid_fields(&a);
    // The valid fields come from the record, not from the mask that the parser returned. RMC
    // brings no altitude or climb, so those bits stay off.
    EXPECT_EQ(valid, NMEA_TIME_SET | NMEA_LATLON_SET | NMEA_SPEED_SET | NMEA_TRACK_SET | NMEA_MODE_SET);
    EXPECT_STREQ(nmea_field_names(valid, names, sizeof names), "time,latlon,mode,track,speed,");

    gps_fix_data b = fresh();
    nmea_clear_fix(&b);
    // Only the fields named in the mask are copied. The course is valid in a but not asked for, so
    // it stays NaN in b.
    nmea_merge_fix(&b, &a, NMEA_LATLON_SET | NMEA_SPEED_SET);
    EXPECT_EQ(nmea_valid_fields(&b), NMEA_LATLON_SET | NMEA_SPEED_SET);
    EXPECT_DOUBLE_EQ(b.latitude, a.latitude);
    EXPECT_DOUBLE_EQ(b.speed, 18.52);
    EXPECT_TRUE(std::isnan(b.course));
    nmea_merge_fix(&b, &a, NMEA_TIME_SET | NMEA_MODE_SET);
    EXPECT_DOUBLE_EQ(b.fix_time, a.fix_time);
    EXPECT_EQ(b.tm.tm_hour, 12);
    EXPECT_EQ(b.mode, 2);

    // Every name, and a buffer too small for them.
    EXPECT_STREQ(nmea_field_names(~0, names, sizeof names),
                 "time,latlon,mode,altitude,track,speed,climb,timerr,herr,verr,speederr,climberr,");
    char small[12];
    // "time,latlon" has 11 characters and fills the 12 bytes together with its terminator; the
    // comma after it no longer fits.
    EXPECT_STREQ(nmea_field_names(~0, small, sizeof small), "time,latlon");
}

TEST(NmeaText, BoundedAppendAndLength)
{
    char buf[8] = "ab";
    EXPECT_EQ(nmea_strlcat(buf, "cd", sizeof buf), 4u);
    EXPECT_STREQ(buf, "abcd");
    // The result is the length the whole text would have had, 4 + 6 = 10. A result of at least the
    // buffer size tells the caller that the text was cut, here to 7 characters.
    EXPECT_EQ(nmea_strlcat(buf, "efghij", sizeof buf), 10u);  // what it tried
    EXPECT_STREQ(buf, "abcdefg");
    char full[4] = {'x', 'y', 'z', 'w'};  // no terminator within size
    // With no terminator in the buffer its whole size counts as the length, so the result is 4 + 1
    // = 5 and nothing is written.
    EXPECT_EQ(nmea_strlcat(full, "a", sizeof full), 5u);
    EXPECT_EQ(full[3], 'w');
    const std::string big(5000, 'x');
    EXPECT_EQ(nmea_strnlen(big.c_str()), NMEA_MAX_TEXT);
    EXPECT_EQ(nmea_strnlen("abc"), 3u);
    EXPECT_EQ(nmea_strnlen(nullptr), 0u);
}

// Text goes to seconds and back. A refused text gives NaN rather than -1, because -1 is a real
// time, one second before 1970. Formatting NaN gives an empty string, so the second check covers
// refused rows too.
TEST(NmeaTime, Iso8601BothWays)
{
    struct {
        const char* text;
        double seconds;  // NaN: refused
        const char* back;
    } cases[] = {
        {"2026-12-26T20:15:30Z", 1798316130, "2026-12-26T20:15:30.000Z"},
        {"2026-12-26T20:15:30.25", 1798316130.25, "2026-12-26T20:15:30.250Z"},
        {"2024-02-29T23:59:59.9996Z", 1709251200.0 - 0.0004, "2024-03-01T00:00:00.000Z"},
        {"1969-12-31T23:59:59Z", -1, "1969-12-31T23:59:59.000Z"},
        {"1980-01-06T00:00:00Z", 315964800, "1980-01-06T00:00:00.000Z"},
        {"2026-13-01T00:00:00Z", NAN, ""},
        {"2026-12-26 20:15:30", NAN, ""},
        {"2026-12-26T20:15:30+09:00", NAN, ""},
        {"garbage", NAN, ""},
    };
    for (auto& c : cases) {
        const double t = nmea_iso8601_to_seconds(c.text);
        if (std::isnan(c.seconds)) {
            EXPECT_TRUE(std::isnan(t)) << c.text;
        } else {
            // A double near 1.8e9 has steps of about 2.4e-7, so fractions of a second cannot be
            // compared more closely than this.
            EXPECT_NEAR(t, c.seconds, 1e-6) << c.text;
        }
        char back[40];
        EXPECT_STREQ(nmea_seconds_to_iso8601(t, back, sizeof back), c.back) << c.text;
    }
    EXPECT_NEAR(nmea_time_now(), (double)time(nullptr), 2.0);  // no board root: the board clock is the host's
}

}  // namespace
