#!/usr/bin/env bash
# Compiles qm_mux as a kernel module against the installed kernel headers, in
# a temporary copy of the sources. Builds only: never loads the module.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kdir=${KDIR:-}
if [ -z "$kdir" ]; then
  for d in /usr/src/linux-headers-*-amd64 /lib/modules/"$(uname -r)"/build; do
    [ -f "$d/Makefile" ] && { kdir=$d; break; }
  done
fi
if [ -z "$kdir" ] || [ ! -f "$kdir/Makefile" ]; then
  echo "qm_mux kbuild: skipped: no kernel headers"
  exit 0
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$here"/Kbuild "$here"/*.c "$here"/*.h "$tmp"/
# The board's display, scaler, 2D and hook symbols come from its BSP at load
# time, so modpost only warns about them here.
if ! make -s -C "$kdir" M="$tmp" KBUILD_MODPOST_WARN=1 modules >"$tmp/build.log" 2>&1; then
  cat "$tmp/build.log"
  echo "qm_mux kbuild: FAILED against $kdir"
  exit 1
fi
grep -E "warning|error" "$tmp/build.log" | grep -v "undefined!" || true
[ -f "$tmp/qm_mux_drv.ko" ] || { echo "qm_mux kbuild: no qm_mux_drv.ko"; exit 1; }
echo "qm_mux kbuild: qm_mux_drv.ko built against $kdir"
