#!/usr/bin/env python3
"""A small scripted stand-in in uimain's place on the simulated board.

Run by `board-sim run` as ./bin/uimain (working directory ROOT/app,
BOARD_ROOT set). As uimain would, it sets the speaker level with the
board's amixer, starts ./bin/trakul without LD_PRELOAD, draws an interface
picture into the frame buffer, and polls the microcontroller on
/dev/ttyTCC2 every 250 ms, decoding each status frame with the protocol's
formulas into ROOT/var/log/ui-standin.log. While ROOT/var/run/ui-power-off
exists it sends the power-off command 3 instead of the poll. After twelve
silent periods in a row (a period is a wait of UI_STANDIN_PERIOD_MS, 250 by
default) it reboots the board as uimain does: command 2, then /sbin/reboot.
"""
import os
import select
import signal
import subprocess
import sys
import termios
import time

ROOT = os.environ["BOARD_ROOT"]
LOG = open(os.path.join(ROOT, "var/log/ui-standin.log"), "a", buffering=1)
PERIOD = int(os.environ.get("UI_STANDIN_PERIOD_MS", "250")) / 1000.0


def log(text):
    LOG.write(f"{time.strftime('%H:%M:%S')} {text}\n")


def command(code):
    return bytes([0x32, code, 0, (0x32 + code) & 0xFF])


def decode(f):
    if len(f) != 7:
        return f"read size {len(f)}"
    if sum(f[:6]) & 0xFF != f[6]:
        return "checksum error"
    if f[0] != 0x43:
        return "id error"
    if f[1] == 0xFF:
        return "status ff"
    if f[1] & 0x04:
        return f"version {f[2]}.{f[3]:02d}"
    raw = f[2] * 256 + f[3]
    if f[2] & 0x80:
        temp = -((((raw ^ 0xFFFF) >> 3) + 1) * 0.03124)
    else:
        temp = (raw >> 3) * 0.03125
    volt = (f[4] * 256 + f[5]) * 0.02944 + 0.94
    return f"frame flags={f[1]:02X} temp={temp:.2f} volt={volt:.2f}"


def draw_interface():
    # 480x272 ARGB: an opaque red title bar over the colour key (75, 81, 97),
    # through which the video shows.
    key = bytes([97, 81, 75, 255])
    red = bytes([0, 0, 255, 255])
    fd = os.open(os.path.join(ROOT, "dev/fb0"), os.O_RDWR | os.O_CREAT, 0o666)
    os.pwrite(fd, red * (480 * 40) + key * (480 * 232), 0)
    os.close(fd)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    subprocess.run([os.path.join(ROOT, "usr/bin/amixer"), "cset", "numid=17", "26"], stdout=subprocess.DEVNULL)
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    trakul = subprocess.Popen(["./bin/trakul"], env=env)
    log(f"recorder started, pid {trakul.pid}")
    # The frame buffer exists once the recorder opened the display device.
    for _ in range(100):
        if os.path.exists(os.path.join(ROOT, "dev/fb0")):
            break
        time.sleep(0.05)
    draw_interface()
    with open(os.path.join(ROOT, "mnt/SD0/Configs/sysenv.cfg"), "w") as f:
        f.write("written by the interface\n")
        f.flush()
        os.fsync(f.fileno())
    port = os.open(os.path.join(ROOT, "dev/ttyTCC2"), os.O_RDWR | os.O_NONBLOCK | os.O_NOCTTY)
    attr = termios.tcgetattr(port)
    attr[0] = attr[1] = attr[3] = 0
    attr[2] = termios.CS8 | termios.CREAD | termios.CLOCAL
    attr[4] = attr[5] = termios.B19200
    attr[6][termios.VMIN] = 7
    attr[6][termios.VTIME] = 0
    termios.tcsetattr(port, termios.TCSANOW, attr)
    termios.tcflush(port, termios.TCIOFLUSH)
    silent = 0
    while True:
        if trakul.poll() is not None:
            log(f"recorder ended, status {trakul.returncode}")
            trakul = subprocess.Popen(["true"])
        off = os.path.exists(os.path.join(ROOT, "var/run/ui-power-off"))
        for b in command(3 if off else 1):
            os.write(port, bytes([b]))
            time.sleep(0.000001)
        if off:
            log("sent power off")
        r, _, _ = select.select([port], [], [], PERIOD)
        if not r:
            silent += 1
            log(f"silent {silent}")
            if silent == 12:
                log("reboot after 12 silent periods")
                for b in command(2):
                    os.write(port, bytes([b]))
                subprocess.run([os.path.join(ROOT, "sbin/reboot")])
                silent = 0
            continue
        silent = 0
        try:
            frame = os.read(port, 7)
        except BlockingIOError:
            continue
        log(decode(frame))
        time.sleep(0.25)


main()
