# Shared by the setup, run and test scripts: install what is missing, build.
set -euo pipefail
TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
JOBS=$(nproc 2>/dev/null || echo 4)

install_packages() {
  local want missing=()
  want=$(grep -v -E '^\s*(#|$)' "$TOP/scripts/packages.txt")
  # Kernel headers let CI compile qm_mux as a real module; not needed to run.
  if [ "${WITH_KERNEL_HEADERS:-0}" = 1 ]; then want="$want linux-headers-amd64"; fi
  for p in $want; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
  fi
}

# build <dir> <build type> [extra cmake args]
build() {
  local dir=$1 type=$2; shift 2
  cmake -S "$TOP" -B "$TOP/$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  cmake --build "$TOP/$dir" -j "$JOBS"
}

# build_clang <dir> <build type> <target>: one target of a clang build.
build_clang() {
  local dir=$1 type=$2 target=$3
  cmake -S "$TOP" -B "$TOP/$dir" -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$TOP/$dir" -j "$JOBS" --target "$target"
}
