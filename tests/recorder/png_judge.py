#!/usr/bin/python3
"""Judges pictures of the simulated display, read with nothing but zlib.

Usage: png_judge.py WIDTH HEIGHT FIRST.png SECOND.png

Both must be 8-bit RGB pictures of WIDTH x HEIGHT showing the live view of
two cameras: a road scene under a sky in the main picture, a second one in
the picture-in-picture corner (the lower right quarter), and the two taken
at different moments (the scene moves, the clock runs).
"""
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG file")
    pos, idat, hdr = 8, b"", None
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            hdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    if not hdr:
        raise SystemExit(f"{path}: no header chunk")
    w, h, depth, colour, _, _, interlace = hdr
    if depth != 8 or colour != 2 or interlace != 0:
        raise SystemExit(f"{path}: not 8-bit RGB without interlace")
    raw = zlib.decompress(idat)
    stride = 3 * w
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 3] if x >= 3 else 0
            b = prev[x]
            c = prev[x - 3] if x >= 3 else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif f != 0:
                raise SystemExit(f"{path}: bad filter {f} in row {y}")
        rows.append(bytes(line))
        prev = line
    return w, h, rows


def mean(rows, x0, y0, x1, y1):
    s, n = [0, 0, 0], 0
    for y in range(y0, y1):
        r = rows[y]
        for x in range(x0, x1):
            for k in range(3):
                s[k] += r[3 * x + k]
            n += 1
    return [v / n for v in s]


def main():
    want_w, want_h = int(sys.argv[1]), int(sys.argv[2])
    shots = [read_png(p) for p in sys.argv[3:5]]
    for (w, h, _), path in zip(shots, sys.argv[3:5]):
        if (w, h) != (want_w, want_h):
            raise SystemExit(f"{path}: {w}x{h}, not {want_w}x{want_h}")
    w, h, rows = shots[0]
    # Main picture: sky above (blue the strongest), road below (darker, not blue).
    sky = mean(rows, 0, h // 8, w // 2, h // 4)
    road = mean(rows, 0, h * 7 // 8, w // 2, h)
    if not (sky[2] > sky[0] and sky[2] > 100):
        raise SystemExit(f"main picture: no sky at the top (mean RGB {sky})")
    if not (sum(road) < sum(sky) and road[2] <= road[1] + 10):
        raise SystemExit(f"main picture: no road at the bottom (mean RGB {road})")
    # Picture in picture: its own sky at the top of the lower right quarter,
    # where the main picture shows road.
    pip_sky = mean(rows, w * 3 // 4 - 20, h * 3 // 5, w * 3 // 4 + 20, h * 13 // 20)
    if not (pip_sky[2] > pip_sky[0] and pip_sky[2] > 100):
        raise SystemExit(f"no second camera in the lower right quarter (mean RGB {pip_sky})")
    if shots[0][2] == shots[1][2]:
        raise SystemExit("the two pictures are the same: the display does not move")
    print(f"png_judge: {w}x{h}, sky {[int(v) for v in sky]}, road {[int(v) for v in road]}, "
          f"second camera sky {[int(v) for v in pip_sky]}, pictures differ")


main()
