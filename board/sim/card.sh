#!/usr/bin/env bash
# The simulated board's card and its tools: mount, umount, df and the format
# tools of the board root call this with the board root and what they were
# asked. They act on the board root only.
#
#   card.sh ROOT mount DEVICE DIR      mount the card at /mnt/SD0
#   card.sh ROOT umount DIR            unmount it
#   card.sh ROOT df [DIR]              sizes of the mounted card
#   card.sh ROOT mkdosfs ARGS...       format FAT32 (the board tool's options)
#   card.sh ROOT mkexfatfs ARGS...     format exFAT
#   card.sh ROOT dosfsck ARGS...       check (read only)
#   card.sh ROOT new SIZE_BYTES        a new card, formatted FAT32 with 64 KiB clusters
#   card.sh ROOT remove|insert         take the card out, put it back in
#   card.sh ROOT readonly on|off       the card's write-protect switch
#
# The card is a real FAT32 or exFAT image (var/lib/board/card/card.img),
# seen as /dev/mmcblk0 and /dev/mmcblk0p1 while inserted; its boot sector is
# what the programs probe. This machine's kernel cannot mount it, so the
# card's files are kept as a folder: at /mnt/SD0 while mounted, in
# var/lib/board/card/files while not. /proc/mounts says what is mounted.
set -uo pipefail

[ $# -ge 2 ] || { echo "usage: card.sh ROOT OP ARGS..." >&2; exit 2; }
ROOT=$1
OP=$2
shift 2
CARD=$ROOT/var/lib/board/card
IMG=$CARD/card.img
STASH=$CARD/files
MNT=$ROOT/mnt/SD0
MOUNTS=$ROOT/proc/mounts
FAT_MKFS=$(command -v mkfs.fat || echo /usr/sbin/mkfs.fat)
EXFAT_MKFS=$(command -v mkfs.exfat || echo /usr/sbin/mkfs.exfat)

# logical <path>: the board path of a path given resolved or logical.
logical() {
  local p=$1
  case $p in "$ROOT"/*) p=${p#"$ROOT"} ;; esac
  printf '%s' "$p"
}

# card_device <path>: the card's device nodes only.
card_device() {
  case $(logical "$1") in
    /dev/mmcblk0|/dev/mmcblk0p1) [ -e "$ROOT$(logical "$1")" ] ;;
    *) return 1 ;;
  esac
}

mounted() { grep -q '^[^ ]* /mnt/SD0 ' "$MOUNTS" 2>/dev/null; }

# The file system the boot sector names: vfat, exfat or nothing.
fs_type() {
  [ -e "$IMG" ] || return 1
  if [ "$(dd if="$IMG" bs=1 skip=82 count=8 status=none | tr -d "\0")" = "FAT32   " ]; then echo vfat
  elif [ "$(dd if="$IMG" bs=1 skip=3 count=8 status=none | tr -d "\0")" = "EXFAT   " ]; then echo exfat
  else return 1
  fi
}

# move_all <from> <to>: every entry, by rename (both are in the board root).
move_all() {
  mkdir -p "$2"
  find "$1" -mindepth 1 -maxdepth 1 -exec mv -t "$2" -- {} +
}

do_mount() {
  [ $# -ge 2 ] || { echo "mount: usage: mount DEVICE DIR" >&2; return 1; }
  local dev=$1 dir
  dir=$(logical "$2")
  if ! card_device "$dev"; then echo "mount: $(logical "$dev"): special device does not exist" >&2; return 32; fi
  [ "$dir" = /mnt/SD0 ] || { echo "mount: $dir: mount point not on the simulated card" >&2; return 32; }
  if mounted; then echo "mount: /mnt/SD0: already mounted" >&2; return 32; fi
  local fs
  fs=$(fs_type) || { echo "mount: $(logical "$dev"): wrong fs type, bad option, bad superblock" >&2; return 32; }
  local opts=rw
  [ -e "$CARD/readonly" ] && opts=ro
  mkdir -p "$MNT"
  [ -d "$STASH" ] && move_all "$STASH" "$MNT"
  if [ "$fs" = vfat ]; then
    echo "$(logical "$dev") /mnt/SD0 vfat $opts,relatime,fmask=0022,dmask=0022,codepage=437,iocharset=utf8 0 0" >>"$MOUNTS"
  else
    echo "$(logical "$dev") /mnt/SD0 exfat $opts,relatime,fmask=0022,dmask=0022 0 0" >>"$MOUNTS"
  fi
}

# unmount: the card's files leave the mount point; the mount table entry goes.
unmount() {
  move_all "$MNT" "$STASH"
  local t
  t=$(mktemp "$ROOT/proc/.mounts.XXXXXX")
  grep -v '^[^ ]* /mnt/SD0 ' "$MOUNTS" >"$t" 2>/dev/null
  mv "$t" "$MOUNTS"
}

do_umount() {
  [ $# -ge 1 ] || { echo "umount: usage: umount DIR" >&2; return 1; }
  local dir
  dir=$(logical "$1")
  case $dir in /mnt/SD0|/dev/mmcblk0|/dev/mmcblk0p1) ;; *) echo "umount: $dir: not mounted." >&2; return 32 ;; esac
  mounted || { echo "umount: /mnt/SD0: not mounted." >&2; return 32; }
  unmount
}

do_df() {
  echo "Filesystem           1K-blocks      Used Available Use% Mounted on"
  mounted || return 0
  local dev size used
  dev=$(grep '^[^ ]* /mnt/SD0 ' "$MOUNTS" | head -1 | cut -d' ' -f1)
  size=$(( $(stat -c %s "$IMG") / 1024 ))
  used=$(du -sk "$MNT" | cut -f1)
  [ "$used" -gt "$size" ] && used=$size
  printf '%-20s %10d %9d %9d %3d%% /mnt/SD0\n' "$dev" "$size" "$used" $((size - used)) \
    $(( size > 0 ? (used * 100 + size - 1) / size : 0 ))
}

# format <fs> ARGS: the board tools' options mapped onto mkfs.fat and mkfs.exfat.
format() {
  local fs=$1 label="" spc="" dev="" verbose=0
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      -n) label=${2:-}; shift 2 ;;
      -s) spc=${2:-}; shift 2 ;;
      -s*) spc=${1#-s}; shift ;;
      -v) verbose=1; shift ;;
      -I) shift ;;
      -*) echo "$fs: unknown option $1" >&2; return 1 ;;
      *) dev=$1; shift ;;
    esac
  done
  if ! card_device "$dev"; then echo "$fs: unable to open $(logical "$dev")" >&2; return 1; fi
  if mounted; then echo "$fs: $(logical "$dev") contains a mounted file system (busy)" >&2; return 1; fi
  case $spc in ''|*[!0-9]*) spc=128 ;; esac
  if [ "$fs" = mkdosfs ]; then
    local args=(-F 32 -s "$spc" -I)
    [ -n "$label" ] && args+=(-n "$label")
    [ "$verbose" = 1 ] && args+=(-v)
    "$FAT_MKFS" "${args[@]}" "$IMG" || return 1
  else
    local args=(-c "$((spc * 512))")
    [ -n "$label" ] && args+=(-L "$label")
    "$EXFAT_MKFS" "${args[@]}" "$IMG" || return 1
  fi
  # A new file system holds no files.
  rm -rf "$STASH"
  mkdir -p "$STASH"
}

insert() {
  [ -e "$IMG" ] || { echo "no card image" >&2; return 1; }
  ln -sfn ../var/lib/board/card/card.img "$ROOT/dev/mmcblk0"
  ln -sfn mmcblk0 "$ROOT/dev/mmcblk0p1"
  rm -f "$CARD/removed"
}

# A card pulled out takes its files with it; the mount goes.
remove() {
  mounted && unmount
  rm -f "$ROOT/dev/mmcblk0" "$ROOT/dev/mmcblk0p1"
  : >"$CARD/removed"
}

mkdir -p "$CARD" "$ROOT/dev" "$ROOT/proc"
[ -e "$MOUNTS" ] || : >"$MOUNTS"
case $OP in
  mount) do_mount "$@" ;;
  umount) do_umount "$@" ;;
  df) do_df "$@" ;;
  mkdosfs|mkexfatfs) format "$OP" "$@" ;;
  dosfsck) fs_type >/dev/null || { echo "dosfsck: no file system" >&2; exit 1; } ;;
  new)
    [ $# -ge 1 ] || exit 2
    rm -f "$IMG"
    truncate -s "$1" "$IMG" && "$FAT_MKFS" -F 32 -s 128 -n VANTORIX "$IMG" >/dev/null && insert ;;
  insert) insert ;;
  remove) remove ;;
  readonly)
    case ${1:-} in on) : >"$CARD/readonly" ;; off) rm -f "$CARD/readonly" ;; *) exit 2 ;; esac ;;
  *) echo "card.sh: unknown operation $OP" >&2; exit 2 ;;
esac
