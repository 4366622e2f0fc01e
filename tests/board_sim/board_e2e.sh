#!/usr/bin/env bash
# The simulated board booted with a small scripted stand-in in uimain's
# place (uimain_standin.py as ./bin/uimain): the microcontroller's frames as
# the stand-in decodes them for every car state and fault (twelve silent
# periods end in command 2 and a reboot), the mixer, the
# NAND partition, the card's format and mount, the display (the interface
# over the live video) and the car's commands; then command 3 cuts the
# board's power.
# Usage: board_e2e.sh BUILD_DIR LAUNCHER STANDIN. Runs itself again inside a
# private IPC namespace.
set -euo pipefail
build=$1 launcher=$2 standin=$3

if [ -z "${E2E_IN_NS:-}" ]; then
  ns=(unshare --ipc)
  [ "$(id -u)" -ne 0 ] && ns=(unshare -r --ipc)
  E2E_IN_NS=1 exec "${ns[@]}" "$0" "$@"
fi

root=$(mktemp -d /tmp/board_e2e.XXXXXX)
pid=
cleanup() { [ -n "$pid" ] && kill -KILL $pid 2>/dev/null; [ -n "${E2E_KEEP:-}" ] || rm -rf "$root"; }
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in ui-standin.log car.log board.log standin.log; do echo "--- $f"; tail -40 "$root/var/log/$f" 2>/dev/null || true; done
  exit 1
}
car() { "$launcher" car "$root" "$@" >/dev/null || fail "car $*"; }
# wait_log TEXT: the stand-in decodes a frame holding TEXT (after the mark).
mark=0
wait_log() {
  for _ in $(seq 100); do
    tail -n +"$((mark + 1))" "$root/var/log/ui-standin.log" 2>/dev/null | grep -q -- "$1" && return 0
    sleep 0.05
  done
  fail "the stand-in never saw '$1'"
}
set_mark() { mark=$(wc -l <"$root/var/log/ui-standin.log"); }

cmake --install "$build" --prefix "$root/app" >/dev/null
"$launcher" prepare "$root" --cameras 2 >/dev/null
install -m 755 "$standin" "$root/app/bin/uimain"

# The card formats and mounts on the board, as the interface's format does.
"$root/bin/umount" /mnt/SD0 || fail "umount"
"$root/nand1/mkdosfs" -v -I -n VANTORIX -s128 "$root/dev/mmcblk0p1" >/dev/null || fail "mkdosfs"
[ "$(dd if="$root/dev/mmcblk0p1" bs=1 skip=82 count=8 status=none)" = "FAT32   " ] || fail "no FAT32 boot sector"
"$root/bin/mount" "$root/dev/mmcblk0p1" /mnt/SD0 || fail "mount"
grep -q '^/dev/mmcblk0p1 /mnt/SD0 vfat rw' "$root/proc/mounts" || fail "not in the mount table"
mkdir -p "$root"/mnt/SD0/{Configs,Driving,Event,Parking,Images,Keeping,log}

# The NAND record at 0x5900000 round-trips through dd.
head -c 1024 /dev/urandom >"$root/tmp/nand.in"
"$root/bin/dd" if="$root/tmp/nand.in" of="$root/dev/ndda1" bs=1024 seek=$((0x5900000 / 1024)) conv=notrunc status=none
"$root/bin/dd" if="$root/dev/ndda1" of="$root/tmp/nand.out" bs=1024 skip=$((0x5900000 / 1024)) count=1 status=none
cmp "$root/tmp/nand.in" "$root/tmp/nand.out" || fail "NAND round trip"

# The stand-in's silent period, shortened so twelve of them pass quickly.
UI_STANDIN_PERIOD_MS=100 "$launcher" run "$root" >"$root/var/log/board.log" 2>&1 &
pid=$!
for _ in $(seq 200); do [ -s "$root/var/log/ui-standin.log" ] && break; sleep 0.05; done
BOARD_ROOT=$root timeout 60 "$launcher" configure "$root" --cameras 2 >/dev/null || fail "configure"

# Every command is listed.
help=$("$launcher" car "$root" help)
for c in acc power key battery temp card touch rear mcu loader report; do
  grep -q "^$c " <<<"$help" || fail "help does not list $c"
done

# The stand-in set the speaker level with amixer; it reads back.
"$root/usr/bin/amixer" cget numid=17 | grep -q ': values=26' || fail "numid 17 is not 26"

# Frames for the car's states, as the stand-in decodes them.
wait_log "version 1.07"
set_mark
car acc on; car power on; car battery 10.95; car temp 12.5
wait_log "flags=C0 temp=12.50 volt=10.95"
set_mark; car acc off; wait_log "flags=40 temp=12.50"
set_mark; car power off; wait_log "flags=00 "
set_mark; car power on; car acc on; car key event; wait_log "flags=C8 "
set_mark; wait_log "flags=C0 "
set_mark; car key power; wait_log "flags=D0 "
set_mark; car temp -10.5; car battery 24.02; wait_log "temp=-10.50 volt=24.02"
# Faults.
set_mark; car mcu checksum-errors 1; wait_log "checksum error"
set_mark; car mcu bad-id 1; wait_log "id error"
set_mark; car mcu status-ff 1; wait_log "status ff"
# A normal frame may still be on its way when the fault is set: the
# stand-in's next frames count only once the car has sent a split one.
car mcu split 3
for _ in $(seq 100); do grep -q "frame 43 C0 .. | " "$root/var/log/car.log" && break; sleep 0.05; done
grep -q "frame 43 C0 .. | " "$root/var/log/car.log" || fail "no split frame sent"
set_mark; wait_log "flags=C0"
set_mark; car mcu silent; wait_log "silent 3"
# Twelve silent periods: the stand-in reboots as uimain does, command 2 first.
wait_log "reboot after 12 silent periods"
for _ in $(seq 100); do [ -e "$root/var/run/reboot-requested" ] && break; sleep 0.05; done
[ -e "$root/var/run/reboot-requested" ] || fail "no reboot after twelve silent periods"
grep -q "mcu reboot announced" "$root/var/log/car.log" || fail "command 2 not journalled"
set_mark; car mcu normal; wait_log "flags=C0"
# The reboot boots the board again: the stand-in and a new recorder, which
# waits for its configuration.
for _ in $(seq 100); do grep -q "boot 2" "$root/var/log/boot.log" 2>/dev/null && break; sleep 0.05; done
grep -q "boot 2" "$root/var/log/boot.log" || fail "the reboot did not boot the board again"
[ "$(grep -c "recorder started" "$root/var/log/ui-standin.log")" -ge 2 ] || fail "no recorder after the reboot"
BOARD_ROOT=$root timeout 60 "$launcher" configure "$root" --cameras 2 >/dev/null || fail "configure after the reboot"

# The display: the interface's title bar over the live video, once the
# recorder sets the colour key.
BOARD_ROOT=$root "$launcher" send 2024 0 >/dev/null || fail "colour key"
for _ in $(seq 100); do grep -q "colorkey 75 81 97" "$root/var/run/fb0.blend" 2>/dev/null && break; sleep 0.05; done
"$launcher" snapshot "$root" "$root/shot.png" 30000 >/dev/null || fail "no snapshot"
[ "$(stat -c %s "$root/var/run/video0" 2>/dev/null)" = $((480 * 272 * 4)) ] || fail "no shared video layer"
python3 - "$root/shot.png" "$root/var/run/lcd.png" <<'PY' || fail "the snapshot is not the interface over the video"
import struct, sys, zlib
def rgb(path):
    d = open(path, "rb").read(); pos = 8; idat = b""; w = h = 0
    while pos < len(d):
        n, k = struct.unpack(">I4s", d[pos:pos + 8]); body = d[pos + 8:pos + 8 + n]
        if k == b"IHDR": w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
        if k == b"IDAT": idat += body
        pos += 12 + n
    bpp = {2: 3, 6: 4}[ctype]; raw = zlib.decompress(idat); rows = []; prev = bytearray(w * bpp)
    for y in range(h):
        f = raw[y * (w * bpp + 1)]; line = bytearray(raw[y * (w * bpp + 1) + 1:(y + 1) * (w * bpp + 1)])
        for i in range(len(line)):
            a = line[i - bpp] if i >= bpp else 0; b = prev[i]; c = prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line); prev = line
    return w, h, lambda x, y: tuple(rows[y][x * bpp:x * bpp + 3])
w, h, shot = rgb(sys.argv[1])
assert (w, h) == (480, 272), (w, h)
assert all(shot(x, 20) == (255, 0, 0) for x in range(0, 480, 37)), "no title bar"
below = {shot(x, y) for x in range(0, 480, 23) for y in range(60, 272, 19)}
assert (75, 81, 97) not in below, "the colour key shows instead of the video"
assert len(below) >= 5, "no live picture under the interface"
PY

# The power-off command cuts the board's power: its programs end at once,
# the card keeps what was written.
: >"$root/var/run/ui-power-off"
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
kill -0 $pid 2>/dev/null && fail "the board still runs after command 3"
wait $pid || true
pid=
grep -q "mcu command 3 arg 0" "$root/var/log/car.log" || fail "command 3 not journalled"
grep -q "power off: the board's power is cut" "$root/var/log/car.log" || fail "no power cut"
sleep 0.2
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/cwd" 2>/dev/null)" = "$root/app" ] && fail "a program of the board outlived the power cut: $(tr '\0' ' ' <"$p/cmdline")"
done
[ "$(cat "$root/mnt/SD0/Configs/sysenv.cfg")" = "written by the interface" ] || fail "the card lost a file"
ls "$root/mnt/SD0/Driving" >/dev/null || fail "the card is unreadable"
echo "board end-to-end: ok"
