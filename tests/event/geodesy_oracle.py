#!/usr/bin/python3
"""The navigation maths beside the NMEA parser against independent tools.

Usage: geodesy_oracle.py NMEA_DUMP

- Geoid separation: PROJ's EGM96 grid (cs2cs, WGS-84 ellipsoidal height to
  EGM96 height) at every 10-degree node, where the recorder's table must
  agree to its rounding (half a metre); between the nodes the recorder must
  be the bilinear blend of PROJ's node values; the distance to EGM96 itself
  is printed.
- ECEF conversion: positions made by cs2cs from random geodetic ones (poles,
  equator, the antimeridian, heights from the sea bed to an aircraft's) must
  come back within a millimetre; velocities go through PROJ's topocentric
  conversion, which gives the east, north and up parts the speed, course
  and climb follow from.
- Distances: the earth's radius at a latitude against the length of
  cs2cs's earth-centred vector of a point on the ellipsoid; the distance of
  two positions against PROJ's geodesic (geod -I), within 1e-4 of its length
  (of 10 m for shorter hops).
- GPS time: weeks and seconds against the leap seconds of tzdata's
  leap-seconds.list (TAI-UTC, less GPS's 19 s), both ways.
- DOP: satellite skies written as GSV and GSA sentences; numpy inverts the
  normal matrix of the same line-of-sight rows. Skies with fewer than four
  usable satellites or one plane of satellites must be refused.
"""
import math
import random
import subprocess
import sys

import numpy

FAULTS = []


def fault(text):
    FAULTS.append(text)
    print("DIFF " + text)


def run(cmd, lines):
    res = subprocess.run(cmd, input="\n".join(lines) + "\n", capture_output=True, text=True, check=True)
    return res.stdout.splitlines()


def proj_separation(points):
    """EGM96 geoid separation N at (lat, lon): EGM96 height of ellipsoidal height 0 is -N."""
    out = run(["cs2cs", "-f", "%.6f", "EPSG:4979", "EPSG:4326+5773"], ["%r %r 0" % p for p in points])
    return [-float(line.split()[2]) for line in out]


def check_geoid(dump):
    nodes = [(lat, lon) for lat in range(-90, 91, 10) for lon in range(-180, 181, 10)]
    node_n = dict(zip(nodes, proj_separation(nodes)))
    ours = [float(v) for v in run([dump, "geoid"], ["%r %r" % p for p in nodes])]
    worst = max(abs(a - node_n[p]) for a, p in zip(ours, nodes))
    if worst > 0.5 + 1e-6:
        fault("geoid: a node is %.3f m from EGM96" % worst)

    rnd = random.Random(5)
    points = [(rnd.uniform(-90, 90), rnd.uniform(-180, 180)) for _ in range(3000)]
    points += [(89.99, 0), (-89.99, 77), (0, 179.99), (0, -179.99), (45, 180), (-45, -180)]
    ours = [float(v) for v in run([dump, "geoid"], ["%r %r" % p for p in points])]
    truth = proj_separation(points)
    worst_blend = worst_truth = total = 0.0
    for (lat, lon), a, t in zip(points, ours, truth):
        r0 = min(int((lat + 90) // 10) * 10 - 90, 80)
        c0 = min(int((lon + 180) // 10) * 10 - 180, 170)
        fy, fx = (lat - r0) / 10, (lon - c0) / 10
        blend = ((1 - fy) * ((1 - fx) * node_n[(r0, c0)] + fx * node_n[(r0, c0 + 10)]) +
                 fy * ((1 - fx) * node_n[(r0 + 10, c0)] + fx * node_n[(r0 + 10, c0 + 10)]))
        worst_blend = max(worst_blend, abs(a - blend))
        worst_truth = max(worst_truth, abs(a - t))
        total += abs(a - t)
    if worst_blend > 0.5 + 1e-6:
        fault("geoid: %.3f m from the bilinear blend of EGM96's nodes" % worst_blend)
    print("geoid: %d nodes within %.2f m of EGM96; %d points within %.2f m of the blend; "
          "EGM96 itself: mean %.1f m, worst %.1f m" % (len(nodes), worst, len(points), worst_blend,
                                                          total / len(points), worst_truth))


def geodetic_points():
    rnd = random.Random(9)
    pts = [(90, 0, 0), (-90, 45, 100), (0, 0, 0), (0, 180, 0), (0, -180, 0), (0, 90, -50), (45, -179.999999, 1e4),
           (-33.94, 151.41, -25), (89.999999, 10, 3000), (37.5665, 126.978, 38)]
    pts += [(rnd.uniform(-90, 90), rnd.uniform(-180, 180), rnd.uniform(-500, 20000)) for _ in range(400)]
    return pts


def check_ecef(dump):
    pts = geodetic_points()
    xyz = [tuple(float(v) for v in line.split()) for line in
           run(["cs2cs", "-f", "%.6f", "EPSG:4979", "EPSG:4978"], ["%r %r %r" % p for p in pts])]
    rnd = random.Random(11)
    vel = [(rnd.uniform(-300, 300), rnd.uniform(-300, 300), rnd.uniform(-30, 30)) for _ in pts]
    out = run([dump, "ecef"], ["%.6f %.6f %.6f %r %r %r" % (p + v) for p, v in zip(xyz, vel)])
    worst_pos = worst_h = 0.0
    for (lat, lon, h), line in zip(pts, out):
        a = [float(v) for v in line.split()]
        dlon = (a[1] - lon + 180) % 360 - 180
        if abs(lat) > 89.9999:
            dlon = 0  # the longitude of a pole is any
        worst_pos = max(worst_pos, abs(a[0] - lat), abs(dlon) * math.cos(math.radians(lat)))
        worst_h = max(worst_h, abs(a[2] - h))
    # cs2cs prints micrometres: a millimetre on the ground is 9e-9 degrees.
    if worst_pos > 1e-8 or worst_h > 1e-3:
        fault("ecef: position %.2e deg, height %.2e m from PROJ" % (worst_pos, worst_h))

    worst_v = 0.0
    for i in range(0, len(pts), 10):
        lat, lon, h = pts[i]
        if abs(lat) > 89.99:
            continue  # course is not defined at a pole
        p, v = xyz[i], vel[i]
        topo = run(["cct", "-d", "9", "+proj=topocentric", "+ellps=WGS84", "+X_0=%r" % p[0], "+Y_0=%r" % p[1],
                    "+Z_0=%r" % p[2]], ["%r %r %r" % p, "%r %r %r" % tuple(a + b for a, b in zip(p, v))])
        e0, e1 = ([float(x) for x in t.split()[:3]] for t in topo)
        east, north, up = (b - a for a, b in zip(e0, e1))
        speed = math.hypot(east, north) * 3.6
        course = math.degrees(math.atan2(east, north)) % 360
        a = [float(x) for x in out[i].split()]
        dcourse = (a[4] - course + 180) % 360 - 180
        worst_v = max(worst_v, abs(a[3] - speed), abs(dcourse), abs(a[5] - up))
    if worst_v > 1e-4:
        fault("ecef: velocity parts %.2e from PROJ's topocentric conversion" % worst_v)
    print("ecef: %d positions within %.1e deg and %.1e m of PROJ; velocities within %.1e" %
          (len(pts), worst_pos, worst_h, worst_v))


def check_distance(dump):
    rnd = random.Random(21)
    pairs = [(rnd.uniform(-89, 89), rnd.uniform(-180, 180), rnd.uniform(-89, 89), rnd.uniform(-180, 180))
             for _ in range(300)]
    # Short hops, as a moving car makes them, and the antimeridian.
    for _ in range(200):
        lat, lon = rnd.uniform(-85, 85), rnd.uniform(-180, 180)
        pairs.append((lat, lon, lat + rnd.uniform(-0.01, 0.01), lon + rnd.uniform(-0.01, 0.01)))
    pairs += [(0, 179.9, 0, -179.9), (10, 10, 10, 10), (60, 0, 60, 1)]
    ours = [[float(v) for v in line.split()] for line in run([dump, "distance"], ["%r %r %r %r" % p for p in pairs])]
    geo = [float(line.split()[2]) for line in
           run(["geod", "+ellps=WGS84", "-I", "-f", "%.6f", "+units=m"], ["%r %r %r %r" % p for p in pairs])]
    xyz = [[float(v) for v in line.split()] for line in
           run(["cs2cs", "-f", "%.6f", "EPSG:4979", "EPSG:4978"], ["%r %r 0" % (p[0], p[1]) for p in pairs])]
    worst_r = worst_d = 0.0
    for (radius, dist), g, c in zip(ours, geo, xyz):
        worst_r = max(worst_r, abs(radius - math.sqrt(sum(v * v for v in c))))
        worst_d = max(worst_d, abs(dist - g) / max(g, 10.0))
    if worst_r > 1e-3:
        fault("distance: radius %.2e m from the ellipsoid's" % worst_r)
    if worst_d > 1e-4:
        fault("distance: %.2e from the geodesic" % worst_d)
    print("distance: radius within %.1e m of the ellipsoid; %d distances within %.1e of the geodesic" %
          (worst_r, len(pairs), worst_d))


def check_gps_time(dump, leap_file="/usr/share/zoneinfo/leap-seconds.list"):
    leaps = []  # (UTC seconds since 1970 from which it holds, TAI-UTC)
    with open(leap_file, encoding="ascii") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                ntp, tai = line.split()[:2]
                leaps.append((int(ntp) - 2208988800, int(tai)))

    def gps_minus_utc(utc):
        return max(tai for start, tai in leaps if start <= utc) - 19

    rnd = random.Random(8)
    utcs = [rnd.uniform(315964800, 1800000000) for _ in range(500)]
    utcs += [start + d for start, _ in leaps if start > 315964800 for d in (-1.5, -0.5, 0, 0.5, 1)]
    cases = []
    for utc in utcs:
        gps = utc + gps_minus_utc(utc) - 315964800
        week = int(gps // 604800)
        cases.append((utc, week, gps - week * 604800))
    out = run([dump, "gps"], ["%d %.3f" % (w, s) for _, w, s in cases])
    bad = 0
    for (utc, week, sow), line in zip(cases, out):
        got_utc, got_week, got_sow = line.split()
        if abs(float(got_utc) - utc) > 0.002 or int(got_week) != week or abs(float(got_sow) - sow) > 0.002:
            bad += 1
            if bad < 5:
                fault("gps time: week %d %.3f -> %s, want %.3f (%d %.3f)" % (week, sow, line, utc, week, sow))
    print("gps time: %d instants against %s, %d differences" % (len(cases), leap_file, bad))


def checksum(body):
    c = 0
    for ch in body:
        c ^= ord(ch)
    return "%02X" % c


def sky_sentences(sats, used):
    """GSV parts for the satellites (prn, elevation, azimuth) and a GSA with the used PRNs."""
    out = []
    parts = max(1, (len(sats) + 3) // 4)
    for part in range(parts):
        body = "GPGSV,%d,%d,%02d" % (parts, part + 1, len(sats))
        for prn, el, az in sats[part * 4:part * 4 + 4]:
            body += ",%02d,%02d,%03d,40" % (prn, el, az)
        out.append("$%s*%s" % (body, checksum(body)))
    prns = [str(p) for p in used[:12]] + [""] * (12 - min(12, len(used)))
    body = "GPGSA,A,3,%s,1.0,1.0,1.0" % ",".join(prns)
    out.append("$%s*%s" % (body, checksum(body)))
    return out


def numpy_dop(sats, used):
    rows = []
    for prn, el, az in sats:
        if prn in used:
            e, a = math.radians(el), math.radians(az)
            rows.append([math.cos(e) * math.sin(a), math.cos(e) * math.cos(a), math.sin(e), 1.0])
    if len(rows) < 4:
        return None
    g = numpy.array(rows).T @ numpy.array(rows)
    if numpy.linalg.cond(g) > 1e10:
        return None
    q = numpy.linalg.inv(g)
    return [math.sqrt(q[0, 0] + q[1, 1] + q[2, 2]), math.sqrt(q[0, 0] + q[1, 1]), math.sqrt(q[2, 2]),
            math.sqrt(q[3, 3]), math.sqrt(numpy.trace(q))]


def check_dop(dump):
    rnd = random.Random(3)
    skies = []
    for _ in range(300):
        n = rnd.randrange(3, 21)
        prns = rnd.sample(range(1, 100), n)
        sats = [(p, rnd.randrange(5, 90), rnd.randrange(0, 360)) for p in prns]
        used = [p for p in prns if rnd.random() < 0.8]
        skies.append((sats, used))
    # One plane of satellites: all on the horizon, or all at one elevation.
    skies.append(([(1, 0, 0), (2, 0, 90), (3, 0, 180), (4, 0, 270), (5, 0, 45)], [1, 2, 3, 4, 5]))
    skies.append(([(p, 30, p * 60) for p in range(1, 7)], list(range(1, 7))))
    skies.append(([(1, 90, 0), (2, 90, 0), (3, 90, 0), (4, 90, 0)], [1, 2, 3, 4]))
    # Used satellites that are not in view.
    skies.append(([(1, 10, 0), (2, 40, 90), (3, 70, 180)], [1, 2, 3, 4, 5, 6]))
    lines = []
    for sats, used in skies:
        lines += sky_sentences(sats, used) + ["DOP"]
    out = run([dump, "dop"], lines)
    assert len(out) == len(skies)
    worst = 0.0
    refused = 0
    for (sats, used), line in zip(skies, out):
        mask, *ours = line.split()
        want = numpy_dop(sats, used[:12])
        if want is None:
            refused += 1
            if int(mask) != 0:
                fault("dop: degenerate sky %s used %s not refused: %s" % (sats, used, line))
            continue
        if int(mask) == 0:
            fault("dop: sky %s used %s refused" % (sats, used))
            continue
        for a, b in zip((float(v) for v in ours), want):
            worst = max(worst, abs(a - b) / max(1.0, b))
    if worst > 1e-9:
        fault("dop: %.2e from numpy" % worst)
    print("dop: %d skies (%d refused as numpy finds them degenerate), values within %.1e of numpy" %
          (len(skies), refused, worst))


def main():
    dump = sys.argv[1]
    check_geoid(dump)
    check_ecef(dump)
    check_dop(dump)
    check_distance(dump)
    check_gps_time(dump)
    return 1 if FAULTS else 0


if __name__ == "__main__":
    sys.exit(main())
