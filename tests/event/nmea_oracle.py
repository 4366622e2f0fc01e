#!/usr/bin/python3
"""The NMEA parser against pynmea2 on the same sentences.

Usage: nmea_oracle.py NMEA_DUMP [GO_NMEA_DIR]

Sentences: every RMC and GSA sentence quoted in go-nmea's test files, and a
generated drive around the world (both hemispheres, many speeds and times)
with correct checksums. For each sentence the parser's latitude, longitude,
speed, date, time and fix are compared with pynmea2's reading.

Deliberate differences (not counted as faults):
- two-digit years: the recorder reads every year as 20yy, pynmea2 as 19yy
  from 69 on; years are compared modulo 100;
- a status other than A or V is no fix for the recorder (nothing decoded);
- the checksum is not checked by the recorder; pynmea2 is asked not to either;
- the recorder reads time and date only from sentences with ten fields or more.
"""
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


def from_go_nmea(folder):
    found = []
    for path in sorted(glob.glob(folder + "/*_test.go")):
        with open(path, encoding="utf-8") as f:
            for m in re.finditer(r'"(\$[A-Z]{2}(?:RMC|GSA),[^"\\]*)"', f.read()):
                found.append(m.group(1))
    return sorted(set(found))


def main():
    dump = sys.argv[1]
    folder = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/gocode/src/github.com/adrianmo/go-nmea"
    go = from_go_nmea(folder)
    if len(go) < 5:
        print("FAIL: too few go-nmea sentences in %s (%d)" % (folder, len(go)))
        return 1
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
    print("%d sentences compared (%d from go-nmea), %d differences" % (compared, len(go), faults))
    if compared < 200:
        print("FAIL: too few sentences compared")
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
