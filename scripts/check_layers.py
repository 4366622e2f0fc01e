#!/usr/bin/env python3
"""Checks that the recorder's includes run only down its layers.

usage: check_layers.py [TOP]   (TOP: the repository, default this script's)

Every file under recorder/ belongs to the layer of its folder (the longest
matching prefix below). A file may include files of its own layer and of
lower layers; layers of one rank are siblings and do not include each other.
Includes that resolve outside recorder/ (common/, board/, system headers)
are not checked. Exit status 1 and one line per fault when a rule is broken.
"""
import os
import re
import sys

# (path prefix under recorder/, rank), bottom up.
LAYERS = [
    ("core/", 0),         # configuration, device info, queues, log, ticks, allocator
    ("hal/", 1),          # the platform's devices
    ("container/", 1),    # the AVI container, a leaf
    ("encoder/", 2),      # capture, encoders, the encoded-frame queue
    ("disk/", 3),         # card, file names, recovery
    ("record/", 4),       # record manager and writers
    ("playback/", 4),     # reading recordings back
    ("event/", 5),        # event sources and the event manager
    ("lanefind/", 5),     # lane warning
    ("system/system", 6), # start-up, power-off
    ("system/app", 7),    # configuration hand-over and the command table
    ("main.cpp", 8),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(rel):
    best = None
    for prefix, rank in LAYERS:
        if rel.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, rank)
    return best


def name(layer):
    return layer[0].rstrip("/")


def check(top):
    root = os.path.join(top, "recorder")
    faults = []
    for dirpath, _, files in os.walk(root):
        for f in sorted(files):
            if not f.endswith((".h", ".cpp", ".c")):
                continue
            path = os.path.join(dirpath, f)
            rel = os.path.relpath(path, root)
            own = layer_of(rel)
            if own is None:
                faults.append(f"recorder/{rel}: in no layer (add its folder to {os.path.basename(__file__)})")
                continue
            with open(path, encoding="utf-8", errors="replace") as src:
                for n, line in enumerate(src, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    here = os.path.normpath(os.path.join(dirpath, inc))
                    if os.path.exists(here):
                        target = here
                    elif os.path.exists(os.path.join(root, inc)):
                        target = os.path.join(root, inc)
                    else:
                        continue  # outside the recorder
                    trel = os.path.relpath(target, root)
                    if trel.startswith(".."):
                        continue
                    other = layer_of(trel)
                    if other is None or other == own:
                        continue
                    if other[1] >= own[1]:
                        why = "a sibling layer" if other[1] == own[1] else "a higher layer"
                        faults.append(f"recorder/{rel}:{n}: includes {inc} ({name(other)}), {why} than {name(own)}")
    return faults


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if not os.path.isdir(os.path.join(top, "recorder")):
        print(f"check_layers: no recorder/ under {top}", file=sys.stderr)
        return 2
    faults = check(top)
    for f in faults:
        print(f)
    if faults:
        print(f"check_layers: {len(faults)} include(s) against the layer order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
