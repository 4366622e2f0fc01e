#!/usr/bin/env bash
# Remakes the seed corpus (tests/fuzz/corpus/) from real files: short
# drives on the simulated board with two cameras and with one (the event
# key pressed in each), cut to a few frames; the board's config.dat; the
# installed device information; the framework's fixture dialogs.
#   tests/fuzz/make_seeds.sh BUILD_DIR FUZZ_BUILD_DIR
# BUILD_DIR is a normal build (trakul, board-sim), FUZZ_BUILD_DIR the Fuzz
# build (seed_rebuild: the recorder's own index rebuild).
set -euo pipefail
build=$(cd "$1" && pwd) fuzz=$(cd "$2" && pwd)
if [ -z "${SEEDS_IN_NS:-}" ]; then
  ns=(unshare --ipc); [ "$(id -u)" -ne 0 ] && ns=(unshare --user --map-root-user --ipc)
  SEEDS_IN_NS=1 exec "${ns[@]}" "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
out=$here/corpus
sim=$build/board/sim/board-sim
work=$(mktemp -d /tmp/fuzz_seeds.XXXXXX)
trap 'rm -rf "$work"' EXIT

# drive <root> <cameras>: 12 s of recording, the event key at 5 s.
drive() {
  local root=$1 cams=$2
  cmake --install "$build" --prefix "$root/app" >/dev/null
  "$sim" prepare "$root" --cameras "$cams" >/dev/null
  "$sim" run "$root" --recorder-only >"$root/trakul.log" 2>&1 &
  local launcher=$!
  "$sim" configure "$root" --cameras "$cams" >/dev/null
  sleep 5
  "$sim" send 2020
  sleep 7
  "$sim" send 2004
  sleep 4
  "$sim" send 201
  wait $launcher || true
}

rm -rf "$out"
mkdir -p "$out"/{avi,devinfo,config,frame_ring,playback,dialog}
for cams in 2 1; do
  root=$work/board$cams
  drive "$root" "$cams"
  for kind in Driving Event; do
    f=$(ls "$root/mnt/SD0/$kind"/*.avi | head -1)
    tag=$(echo "$kind" | tr A-Z a-z)_${cams}cam
    # Interrupted: the header of the last rewrite and a partial last chunk.
    head -c 70001 "$f" >"$out/avi/${tag}_cut.avi"
    # Closed: the same recording cut longer, indexed by the recorder's rebuild.
    head -c 110000 "$f" >"$out/avi/${tag}_closed.avi"
    "$fuzz/tests/fuzz/seed_rebuild" "$out/avi/${tag}_closed.avi"
  done
  [ "$cams" = 2 ] && cp "$root/mnt/SD0/Configs/config.dat" "$out/config/config.dat"
done

# Ring images of the readers' input format and stream files from the closed recordings.
python3 "$here/ring_seeds.py" "$out/frame_ring" "$out/playback" "$out"/avi/*_closed.avi

head -c 2000 "$out/config/config.dat" >"$out/config/config_short.dat"
cp "$top/board/sim/etc/DEV_QRX5520_FH1HD1.cfg" "$out/devinfo/"
cp "$top"/tests/framework/fixtures/share/script/*.xml "$out/dialog/"
cp "$top/tests/framework/fixtures/etc/diskorc_arm.xml" "$out/dialog/diskorc_fixture.xml"
cp "$top/framework/etc/diskorc_arm.xml" "$out/dialog/diskorc_installed.xml"
du -sh "$out"
