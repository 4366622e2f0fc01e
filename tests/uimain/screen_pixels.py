"""Known pixels of the simulated board's display picture.

    screen_pixels.py SHOT.png VIDEO.png live
    screen_pixels.py FB0 - language

The live view: the bars in their dark colour with the project's button
pictures, and the live video (not the colour key, not a picture of the
menu) in the body between them. Exit status 0 when every check holds; the
failed checks are printed.
"""
import sys

import cv2
import numpy as np

KEY = (75, 81, 97)  # the recorder's colour key, RGB


def rgb(img, x, y):
    b, g, r = img[y, x][:3]
    return int(r), int(g), int(b)


def live(shot, video):
    bad = []
    # Top and bottom bars: the dark bar colour, a little of the video
    # through it.
    for x, y in ((28, 1), (242, 30), (300, 1), (472, 30), (2, 226)):
        r, g, b = rgb(shot, x, y)
        vr, vg, vb = rgb(video, x, y) if video is not None else (255, 255, 255)
        if max(r, g, b) > 130 or (r + g + b) > 0.6 * (vr + vg + vb) + 30:
            bad.append(f"bar at {x},{y} is {r},{g},{b} over video {vr},{vg},{vb}")
    # The bottom bar's home button: the blue panel picture.
    r, g, b = rgb(shot, 14, 250)
    if not (b > r + 25 and b > 50):
        bad.append(f"home button at 14,250 is {r},{g},{b}")
    # The body: the video shows through, nowhere the key itself, and no
    # menu picture above it (the video has far more colours than a picture).
    body = shot[40:220, 100:380, :3]
    keyed = np.all(body == np.array(KEY[::-1], dtype=body.dtype), axis=2).mean()
    if keyed > 0.01:
        bad.append(f"{keyed:.0%} of the body is the colour key: no video under the interface")
    if video is None:
        bad.append("no video picture to compare the body with")
    else:
        # The scene moves a little between the two pictures: most of the
        # body is the video's own pixels, and so is the menu's picture area.
        v = video[40:220, 100:380, :3].astype(int)
        close = (np.abs(body.astype(int) - v).max(axis=2) <= 24).mean()
        if close < 0.8:
            bad.append(f"only {close:.0%} of the body is the live video")
    return bad


def language(fb):
    """The language question on the raw frame buffer (480x272 ARGB)."""
    data = np.fromfile(fb, dtype=np.uint8)
    if data.size < 480 * 272 * 4:
        return ["no frame buffer yet"]
    px = data[: 480 * 272 * 4].reshape(272, 480, 4)  # B, G, R, A
    b, g, r, a = (int(v) for v in px[20, 20])
    if (r, g, b) != (0x10, 0x14, 0x1C) or a != 255:
        return [f"not the language page at 20,20: {r},{g},{b},{a}"]
    return []


def main():
    if sys.argv[3] == "language":
        bad = language(sys.argv[1])
        for b in bad:
            print(b)
        return 1 if bad else 0
    shot = cv2.imread(sys.argv[1], cv2.IMREAD_COLOR)
    if shot is None or shot.shape[:2] != (272, 480):
        print(f"no 480x272 picture in {sys.argv[1]}")
        return 1
    video = cv2.imread(sys.argv[2], cv2.IMREAD_COLOR)
    if video is not None and video.shape[:2] != (272, 480):
        video = cv2.resize(video, (480, 272))
    bad = {"live": live}[sys.argv[3]](shot, video)
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
