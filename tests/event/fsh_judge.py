#!/usr/bin/python3
"""Frame headers (72-byte FSH records of an AVI data stream) against an NMEA
drive log: the log's positions and speeds must appear in the headers, in
the log's order within each file, and most of the log must be found.
Usage: fsh_judge.py LOG FSH_BIN..."""
import struct
import sys

import pynmea2


def main():
    epochs = []
    for line in open(sys.argv[1]):
        msg = pynmea2.parse(line.strip())
        if msg.sentence_type == "RMC":
            epochs.append((msg.latitude, msg.longitude, float(msg.spd_over_grnd) * 1.852))
    found = set()
    for path in sys.argv[2:]:
        seen = []
        data = open(path, "rb").read()
        for off in range(0, len(data) - 71, 72):
            rec = data[off:off + 72]
            if struct.unpack_from("<I", rec, 0)[0] != 0x1FF:
                continue
            speed, lati, longi = struct.unpack_from("<fff", rec, 56)
            dirs = rec[52]
            for i, (la, lo, sp) in enumerate(epochs):
                if abs(lati - la) < 1e-4 and abs(longi - lo) < 1e-4 and abs(speed - sp) < 0.01:
                    if dirs & 3 != 1 or (dirs >> 2) & 3 != 1:
                        print("%s: epoch %d: direction bits %#x, want north and east" % (path, i, dirs))
                        return 1
                    if not seen or seen[-1] != i:
                        seen.append(i)
                    break
        print("%s: log epochs in frame order: %s" % (path, seen))
        if seen != sorted(seen):
            print("%s: the headers do not follow the log's order" % path)
            return 1
        found.update(seen)
    if len(found) < len(epochs) // 2:
        print("only %d of the %d log epochs in the headers" % (len(found), len(epochs)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
