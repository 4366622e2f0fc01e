#!/usr/bin/python3
"""Byte fixtures of uimain's records, written from their tables.

records.py sysenv OUT [field=value ...]  the 164-byte settings file
records.py tiny OUT [field=value ...]    the 1024-byte tiny-storage block
A value "name=N" overrides one field; "magic=N" the settings file's magic.
"""
import struct
import sys

# (field, default) in file order, after the magic word 0x3DA9E8B0.
SYSINFO = [
    ("sig0", 75), ("sig1", 53), ("sig2", 48), ("versionMajor", 0), ("versionMinor", 0),
    ("frontBright", 1), ("backTint", 1), ("touchVolume", 0), ("speakerVolume", 3), ("micToggle", 0),
    ("memFormatWeek", 0), ("lastFormatTime", 0), ("memDiskRatio", 2), ("frontLedTwinkle", 2),
    ("rearLedTwinkle", 2), ("parkingRecTime", 3), ("cutVoltage", 2), ("lcdBright", 1), ("lcdOff", 0),
    ("drivingImpact", 3), ("parkingRecQuality", 0), ("motionSensitivity", 2), ("parkRecSet", 1),
    ("micomVersionMajor", 0), ("micomVersionMinor", 0), ("ispReserved", 0), ("ispMajorVersion", 0),
    ("ispMinorVersion", 0), ("parkingImpact", 2), ("backReversal", 0), ("ldwsAlarm", 3),
    ("SetCalibration", 0), ("ldwsOnSwitch", 0), ("TopHLineYPoint", 130), ("BottomHLineYPoint", 200),
    ("lTireXPoint", 180), ("rTireXPoint", 300), ("lTireXOffset", 5), ("rTireXOffset", 5), ("reserved", 0),
]

TINY = [
    ("language", 0), ("utcOffset", 81), ("ispMajorVersion", 0), ("ispMinorVersion", 0), ("ispReserved", 0),
    ("ldwsAlarm", 3), ("SetCalibration", 0), ("ldwsOnSwitch", 0), ("TopHLineYPoint", 130),
    ("BottomHLineYPoint", 200), ("lTireXPoint", 180), ("rTireXPoint", 300), ("lTireXOffset", 5),
    ("rTireXOffset", 5),
]


def overrides(args):
    out = {}
    for a in args:
        k, v = a.split("=", 1)
        out[k] = int(v, 0)
    return out


def main():
    kind, path = sys.argv[1], sys.argv[2]
    ov = overrides(sys.argv[3:])
    if kind == "sysenv":
        assert len(SYSINFO) == 40
        data = struct.pack("<I", ov.pop("magic", 0x3DA9E8B0))
        data += b"".join(struct.pack("<i", ov.pop(k, d)) for k, d in SYSINFO)
        assert len(data) == 164
    elif kind == "tiny":
        data = b"ZELT" + b"".join(struct.pack("<i", ov.pop(k, d)) for k, d in TINY)
        data += bytes(1024 - len(data))
        assert len(data) == 1024
    else:
        sys.exit("unknown record " + kind)
    if ov:
        sys.exit("unknown fields " + ",".join(ov))
    with open(path, "wb") as f:
        f.write(data)


main()
