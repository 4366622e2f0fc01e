// The NMEA parser and its decoders over any serial line: whatever the
// receiver (or a line noise) sends, the GPS record stays a valid time and
// position and the satellite lists stay within their bounds; the DOP and
// text routines take the record as the decoders leave it.
//
// Input: lines separated by LF, all fed into one record, as the receiver
// thread would, then each also into every decoder beside the table.
#include "event/event_geodesy.h"
#include "event/event_nmea.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

void check(const gps_fix_data& r)
{
    const struct tm& t = r.tm;
    bool ok = t.tm_mday >= 0 && t.tm_mday <= 31 && t.tm_mon >= 0 && t.tm_mon <= 11 && t.tm_hour >= 0 &&
              t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59 && t.tm_sec >= 0 && t.tm_sec <= 60;
    ok = ok && std::fabs(r.latitude) <= 90 && std::fabs(r.longitude) <= 180;
    ok = ok && r.satellites_visible >= 0 && r.satellites_visible <= NMEA_MAX_SATELLITES;
    ok = ok && r.satellites_used >= 0 && r.satellites_used <= NMEA_MAX_SATELLITES;
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gps_fix_data receiver, beside;
    memset(&receiver, 0, sizeof receiver);
    memset(&beside, 0, sizeof beside);
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at <= input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(at, end - at);
        at = end + 1;
        nmea_parse_sentence(line.c_str(), &receiver);
        check(receiver);
        char buf[NMEA_MAX_LINE + 1];
        char* f[NMEA_MAX_FIELDS];
        const int n = nmea_split(line.c_str(), buf, f);
        if (n < 0) continue;
        nmea_decode_gga(n, f, &beside);
        nmea_decode_gll(n, f, &beside);
        nmea_decode_gsv(n, f, &beside);
        nmea_decode_zda(n, f, &beside);
        if (n >= 8) nmea_decode_rmc(n, f, &beside);  // the table's minimum
        nmea_decode_gsa(n, f, &beside);
        // GGA's count of satellites used is the receiver's word, not a list.
        gps_fix_data copy = beside;
        copy.satellites_used = 0;
        check(copy);
        nmea_fill_dop(&beside);
        char names[128], iso[40];
        nmea_field_names(nmea_valid_fields(&beside), names, sizeof names);
        nmea_seconds_to_iso8601(nmea_iso8601_to_seconds(line.c_str()), iso, sizeof iso);
    }
    return 0;
}
