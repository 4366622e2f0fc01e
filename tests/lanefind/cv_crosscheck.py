#!/usr/bin/python3
"""OpenCV's Canny + HoughLinesP on 480x272 grey frames: for each frame, the
x at ROW of the longest left (rising to the right) and right segment, or
-1 when there is none. Usage: cv_crosscheck.py FRAMES.gray ROW TOP"""
import sys

import cv2
import numpy as np

data = np.fromfile(sys.argv[1], dtype=np.uint8)
row, top = int(sys.argv[2]), int(sys.argv[3])
frames = data.reshape(-1, 272, 480)
for f in frames:
    edges = cv2.Canny(cv2.GaussianBlur(f, (3, 3), 0), 50, 150)
    edges[:top, :] = 0
    segs = cv2.HoughLinesP(edges, 2, np.pi / 180, 10, minLineLength=15, maxLineGap=2)
    best = {"left": (0, -1), "right": (0, -1)}
    for x1, y1, x2, y2 in (segs[:, 0] if segs is not None else []):
        if x1 == x2 or y1 == y2:
            continue
        k = (y2 - y1) / (x2 - x1)
        side = "left" if k < 0 else "right"
        length = np.hypot(x2 - x1, y2 - y1)
        if length > best[side][0]:
            best[side] = (length, int(round(x1 + (row - y1) / k)))
    print(best["left"][1], best["right"][1])
