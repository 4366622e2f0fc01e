#!/usr/bin/python3
"""The NMEA parser, its decoders and its sentence writer against pynmea2 on
the same sentences.

Usage: nmea_oracle.py NMEA_DUMP [GO_NMEA_DIR]

Sentences: every sentence quoted in go-nmea's test files, and generated ones
with correct checksums: a drive around the world (RMC, GSA; both
hemispheres, many speeds and times) and GGA, GLL, GSV and ZDA sentences of
every form the decoders tell apart.

The receiver's parser (RMC, GSA): latitude, longitude, speed, date, time and
fix. The decoders beside it: GGA fix quality, time, position, satellites
used, HDOP, altitude and geoid separation; GLL position, time and status; GSV
satellites in view (PRN, elevation, azimuth, signal) by part; ZDA date and
time. The writer: pynmea2 accepts every sentence it writes, checksum checked.

Deliberate differences (not counted as faults):
- two-digit years: the recorder reads every year as 20yy, pynmea2 as 19yy
  from 69 on; years are compared modulo 100;
- a status other than A or V is no fix for the recorder (nothing decoded);
- the checksum is not checked by the recorder; pynmea2 is asked not to either;
- the recorder reads time and date only from sentences with ten fields or more;
- malformed numbers read as 0 for the recorder (atoi), pynmea2 raises: such
  sentences are not compared;
- GLL with a status other than A, or mode N, and GSV parts beyond the part
  count are refused by the recorder; pynmea2 reads them;
- the satellites-in-view list holds 20 satellites; later ones are dropped;
- an NMEA 4.10 signal id after the last satellite group is no satellite for
  the recorder; pynmea2 reads a lone one as a PRN.
"""
import json
import glob
import random
import re
import subprocess
import sys

import pynmea2


def checksum(body):
    c = 0
    for ch in body:
        c ^= ord(ch)
    return "%02X" % c


def generated():
    rnd = random.Random(14)
    out = []
    for i in range(2000):
        lat = rnd.uniform(-89.9, 89.9)
        lon = rnd.uniform(-179.9, 179.9)
        alat, alon = abs(lat), abs(lon)
        dlat = "%02d%07.4f" % (int(alat), (alat - int(alat)) * 60)
        dlon = "%03d%07.4f" % (int(alon), (alon - int(alon)) * 60)
        knots = rnd.choice([0.0, 0.5, 10.0, 54.0, 123.4, rnd.uniform(0, 150)])
        hh, mm, ss = rnd.randrange(24), rnd.randrange(60), rnd.randrange(60)
        d, mo, y = rnd.randrange(1, 29), rnd.randrange(1, 13), rnd.randrange(0, 69)
        talker = rnd.choice(["GP", "GN", "GL"])
        body = "%sRMC,%02d%02d%02d.%02d,A,%s,%s,%s,%s,%.2f,%.1f,%02d%02d%02d,,,A" % (
            talker, hh, mm, ss, rnd.randrange(100), dlat, "N" if lat >= 0 else "S", dlon,
            "E" if lon >= 0 else "W", knots, rnd.uniform(0, 360), d, mo, y)
        out.append("$%s*%s" % (body, checksum(body)))
        if i % 10 == 0:
            prns = ",".join(str(rnd.randrange(1, 33)) if k < 6 else "" for k in range(12))
            body = "GPGSA,A,%d,%s,2.1,1.2,1.7" % (rnd.choice([1, 2, 3]), prns)
            out.append("$%s*%s" % (body, checksum(body)))
    return out


def nmea_latlon(rnd):
    lat = rnd.uniform(-89.9, 89.9)
    lon = rnd.uniform(-179.9, 179.9)
    alat, alon = abs(lat), abs(lon)
    return ("%02d%07.4f" % (int(alat), (alat - int(alat)) * 60), "N" if lat >= 0 else "S",
            "%03d%07.4f" % (int(alon), (alon - int(alon)) * 60), "E" if lon >= 0 else "W")


def nmea_time(rnd):
    return "%02d%02d%02d.%03d" % (rnd.randrange(24), rnd.randrange(60), rnd.randrange(60), rnd.randrange(1000))


def generated_decoders():
    """GGA, GLL, GSV and ZDA sentences of every form the decoders tell apart."""
    rnd = random.Random(123)
    out = []

    def put(body):
        out.append("$%s*%s" % (body, checksum(body)))

    for _ in range(400):
        la, ns, lo, ew = nmea_latlon(rnd)
        quality = rnd.choice([0, 1, 1, 2, 4, 5, 6])
        sep = rnd.choice(["%.1f" % rnd.uniform(-105, 85), ""])
        if quality == 0:
            put("GPGGA,%s,,,,,0,00,99.99,,,,,," % nmea_time(rnd))
        else:
            put("%sGGA,%s,%s,%s,%s,%s,%d,%02d,%.2f,%.1f,M,%s,M,,0000" % (
                rnd.choice(["GP", "GN"]), nmea_time(rnd), la, ns, lo, ew, quality, rnd.randrange(4, 25),
                rnd.uniform(0.5, 20), rnd.uniform(-400, 9000), sep))
    for _ in range(300):
        la, ns, lo, ew = nmea_latlon(rnd)
        status = rnd.choice(["A", "A", "A", "V"])
        form = rnd.randrange(3)
        if form == 0:  # before NMEA 2.3: no mode
            put("GPGLL,%s,%s,%s,%s,%s,%s" % (la, ns, lo, ew, nmea_time(rnd), status))
        else:
            put("GPGLL,%s,%s,%s,%s,%s,%s,%s" % (la, ns, lo, ew, nmea_time(rnd), status, rnd.choice("ADEN")))
    for _ in range(120):
        in_view = rnd.choice([0, 1, 3, 4, 5, 9, 12, 16, 23])
        sats = [(rnd.randrange(1, 200), rnd.randrange(0, 91), rnd.randrange(0, 360),
                 rnd.choice(["", "%02d" % rnd.randrange(0, 55)])) for _ in range(in_view)]
        parts = max(1, (in_view + 3) // 4)
        talker = rnd.choice(["GP", "GL", "GA"])
        for part in range(1, parts + 1):
            groups = sats[(part - 1) * 4:part * 4]
            body = "%sGSV,%d,%d,%02d" % (talker, parts, part, in_view)
            for prn, el, az, snr in groups:
                if rnd.random() < 0.05:
                    body += ",%02d,,,%s" % (prn, snr)  # position in the sky not known
                else:
                    body += ",%02d,%02d,%03d,%s" % (prn, el, az, snr)
            put(body)
        put("%sGSV,%d,%d,%02d,01,10,100,20" % (talker, parts, parts + 1, in_view))  # beyond the count
    for _ in range(200):
        put("GPZDA,%s,%02d,%02d,%04d,00,00" % (nmea_time(rnd), rnd.randrange(1, 29), rnd.randrange(1, 13),
                                               rnd.randrange(1980, 2100)))
    return out


def from_go_nmea(folder, types="RMC|GSA"):
    found = []
    for path in sorted(glob.glob(folder + "/*_test.go")):
        with open(path, encoding="utf-8") as f:
            for m in re.finditer(r'"(\$[A-Z]{2}(?:%s),[^"\\]*)"' % types, f.read()):
                found.append(m.group(1))
    return sorted(set(found))


def compare_receiver(dump, go):
    lines = go + generated()
    res = subprocess.run([dump], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    ours = res.stdout.splitlines()
    assert len(ours) == len(lines), (len(ours), len(lines))
    compared = faults = 0
    for line, out in zip(lines, ours):
        mask, status, mode, lat, lon, speed, date, time = out.split()
        status, mode, lat, lon, speed = int(status), int(mode), float(lat), float(lon), float(speed)
        try:
            msg = pynmea2.parse(line, check=False)
        except pynmea2.ParseError:
            continue
        why = []
        if msg.sentence_type == "RMC":
            if msg.status not in ("A", "V"):
                if status != 0:
                    why.append("status %s read as a fix" % msg.status)
            elif (status == 1) != (msg.status == "A"):
                why.append("fix %d vs %s" % (status, msg.status))
            elif msg.status == "A":
                if abs(lat - msg.latitude) > 1e-6 or abs(lon - msg.longitude) > 1e-6:
                    why.append("position %f %f vs %f %f" % (lat, lon, msg.latitude, msg.longitude))
                want_speed = float(msg.spd_over_grnd or 0) * 1.852
                if abs(speed - want_speed) > 1e-6:
                    why.append("speed %f vs %f" % (speed, want_speed))
                if len(msg.data) >= 9:
                    ds, ts = msg.datestamp, msg.timestamp
                    y, mo, d = (int(v) for v in date.split("-"))
                    if (y % 100, mo, d) != (ds.year % 100, ds.month, ds.day):
                        why.append("date %s vs %s" % (date, ds))
                    if time != "%02d:%02d:%02d" % (ts.hour, ts.minute, ts.second):
                        why.append("time %s vs %s" % (time, ts))
        elif msg.sentence_type == "GSA":
            if mode != int(msg.mode_fix_type):
                why.append("mode %d vs %s" % (mode, msg.mode_fix_type))
        else:
            continue
        compared += 1
        if why:
            faults += 1
            print("DIFF %s: %s" % (line, "; ".join(why)))
    return compared, faults


def near(a, b, eps=1e-6):
    return abs(a - b) <= eps


def judge_time(ours, ts, why):
    h, m, sec, frac = ours["time"]
    if (h, m, sec) != (ts.hour, ts.minute, ts.second) or not near(frac, ts.microsecond / 1e6):
        why.append("time %s vs %s" % (ours["time"], ts))


def judge_position(ours, msg, why):
    if not near(ours["lat"], msg.latitude) or not near(ours["lon"], msg.longitude):
        why.append("position %f %f vs %f %f" % (ours["lat"], ours["lon"], msg.latitude, msg.longitude))


def judge_gga(ours, msg, why):
    quality = msg.gps_qual
    judge_time(ours, msg.timestamp, why)
    if quality == 0:
        if ours["status"] != 0 or ours["mask"] & 0x8:
            why.append("quality 0 read as a fix")
        return
    want_status = 2 if quality == 2 else 1
    if ours["status"] != want_status:
        why.append("status %d vs quality %d" % (ours["status"], quality))
    judge_position(ours, msg, why)
    if ours["used"] != int(msg.num_sats):
        why.append("satellites %d vs %s" % (ours["used"], msg.num_sats))
    if msg.horizontal_dil and not near(ours["hdop"], float(msg.horizontal_dil)):
        why.append("hdop %f vs %s" % (ours["hdop"], msg.horizontal_dil))
    if msg.altitude is not None and not near(ours["alt"], msg.altitude):
        why.append("altitude %f vs %s" % (ours["alt"], msg.altitude))
    if msg.geo_sep and not near(ours["sep"], float(msg.geo_sep)):
        why.append("separation %f vs %s" % (ours["sep"], msg.geo_sep))
    if not msg.geo_sep and not -110 < ours["sep"] < 90:
        why.append("computed separation %f out of the geoid's range" % ours["sep"])


def judge_gll(ours, msg, why):
    if msg.status != "A" or (len(msg.data) > 6 and msg.faa_mode == "N"):
        if ours["mask"] != 0 or ours["status"] != 0:
            why.append("status %s mode %s not refused" % (msg.status, msg.faa_mode if len(msg.data) > 6 else "-"))
        return
    judge_position(ours, msg, why)
    judge_time(ours, msg.timestamp, why)
    want = 2 if len(msg.data) > 6 and msg.faa_mode == "D" else 1
    if ours["status"] != want:
        why.append("status %d vs mode %s" % (ours["status"], msg.faa_mode))


def judge_gsv(ours, msg, why):
    parts, part, in_view = int(msg.num_messages), int(msg.msg_num), int(msg.num_sv_in_view)
    if part > parts or part < 1:
        if ours["mask"] != 0 or ours["visible"] != 0:
            why.append("part %d of %d not refused" % (part, parts))
        return
    if ours["visible"] != min(in_view, 20):
        why.append("in view %d vs %d" % (ours["visible"], in_view))
    signal_id_only = len(msg.data) == 4
    for j in range(1, 5):
        prn = getattr(msg, "sv_prn_num_%d" % j)
        slot = (part - 1) * 4 + j - 1
        if not prn or signal_id_only or slot >= 20:
            continue
        el, az, snr = (getattr(msg, "%s_%d" % (n, j)) for n in ("elevation_deg", "azimuth", "snr"))
        want = [int(prn), int(el or 0), int(az) if el and az else -1, int(snr or 0)]
        if ours["view"][slot] != want:
            why.append("satellite %d: %s vs %s" % (slot, ours["view"][slot], want))
    if part == parts and not ours["mask"] & 0x8000:
        why.append("last part not marked complete")


def judge_zda(ours, msg, why):
    if not all(isinstance(v, int) for v in (msg.year, msg.month, msg.day)):
        raise ValueError("malformed date")  # pynmea2 hands the text back
    judge_time(ours, msg.timestamp, why)
    if ours["date"] != [msg.year, msg.month, msg.day]:
        why.append("date %s vs %s-%s-%s" % (ours["date"], msg.year, msg.month, msg.day))


JUDGES = {"GGA": judge_gga, "GLL": judge_gll, "GSV": judge_gsv, "ZDA": judge_zda}


def compare_decoders(dump, go):
    lines = go + generated_decoders()
    res = subprocess.run([dump, "decode"], input="\n".join(lines) + "\n", capture_output=True, text=True,
                         check=True)
    ours = [json.loads(o) for o in res.stdout.splitlines()]
    assert len(ours) == len(lines), (len(ours), len(lines))
    compared = faults = malformed = 0
    for line, out in zip(lines, ours):
        try:
            msg = pynmea2.parse(line, check=False)
            why = []
            JUDGES[msg.sentence_type](out, msg, why)
        except (pynmea2.ParseError, ValueError, TypeError, AttributeError):
            malformed += 1
            continue
        compared += 1
        if why:
            faults += 1
            print("DIFF %s: %s" % (line, "; ".join(why)))
    return compared, faults, malformed


def compare_writer(dump, folder):
    everything = from_go_nmea(folder, "[A-Z]{3}")
    bodies = [s[1:s.index("*")] if "*" in s else s[1:] for s in everything]
    texts = ["$" + b for b in bodies] + ["no dollar, no checksum", "$GPTXT," + "x" * 170]
    res = subprocess.run([dump, "write"], input=("\n".join(texts) + "\n").encode(), capture_output=True,
                         check=True)
    written = res.stdout.decode("ascii").split("\r\n")[:-1]
    assert len(written) == len(texts), (len(written), len(texts))
    faults = 0
    for text, out in zip(texts[:-2], written[:-2]):
        try:
            pynmea2.parse(out, check=True)
        except pynmea2.ChecksumError:
            faults += 1
            print("DIFF writer %s: checksum refused by pynmea2" % out)
        except pynmea2.ParseError:
            pass  # a sentence pynmea2 does not know; the checksum is checked below
        want = 0
        for ch in text[1:]:
            want ^= ord(ch)
        if out != "%s*%02X" % (text, want):
            faults += 1
            print("DIFF writer %s: wrote %s" % (text, out))
    if written[-2] != texts[-2]:
        faults += 1
        print("DIFF writer: plain text written as %r" % written[-2])
    if written[-1] != "REFUSED":
        faults += 1
        print("DIFF writer: an over-long sentence was written")
    return len(texts), faults


def main():
    dump = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/gocode/src/github.com/adrianmo/go-nmea"
    go = from_go_nmea(folder)
    go_more = from_go_nmea(folder, "GGA|GLL|GSV|ZDA")
    if len(go) < 5 or len(go_more) < 20:
        print("FAIL: too few go-nmea sentences in %s (%d, %d)" % (folder, len(go), len(go_more)))
        return 1
    compared, faults = compare_receiver(dump, go)
    print("receiver parser: %d sentences compared (%d from go-nmea), %d differences" % (compared, len(go), faults))
    dcompared, dfaults, malformed = compare_decoders(dump, go_more)
    print("GGA/GLL/GSV/ZDA decoders: %d sentences compared (%d from go-nmea), %d malformed not compared, "
          "%d differences" % (dcompared, len(go_more), malformed, dfaults))
    written, wfaults = compare_writer(dump, folder)
    print("sentence writer: %d texts written, %d differences" % (written, wfaults))
    if compared < 200 or dcompared < 1000:
        print("FAIL: too few sentences compared")
        return 1
    return 1 if faults or dfaults or wfaults else 0


if __name__ == "__main__":
    sys.exit(main())
