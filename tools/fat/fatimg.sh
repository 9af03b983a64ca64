#!/usr/bin/env bash
# Judges FAT images with the outside tools (dosfstools, mtools), and builds peer images with them.
#
#   fatimg.sh check IMG SRC [--allow-stale-fat2] [--strict-label]
#       Prints "OK" and exits 0 when all three hold, else prints what failed and exits 1:
#       1. fsck.fat -n -V reports nothing. Its output is read line by line, not only its exit
#          code (it exits 0 on some real faults, e.g. a wrong long-name checksum): every line that
#          is not one of its progress lines is a fault.
#       2. mtools reads the image with its boot-sector checks on (MTOOLS_SKIP_CHECK off, a private
#          configuration file, no user or environment settings): mdir -/ -a of the whole tree and
#          mcopy -s of the whole tree must succeed without a word on stderr.
#       3. The tree copied out equals SRC: the same names, types and sizes, the same bytes, no
#          extra or missing entry.
#       One diagnostic is accepted unless --strict-label: the all-zero volume label field of our
#       boot sector ("Label '' stored in boot sector is not valid"). --allow-stale-fat2 accepts a
#       second FAT left as formatted ("FATs differ but appear to be intact"), for tests of the
#       engine's first-FAT-only copy mode; images meant for devices must pass without it.
#
#   fatimg.sh build IMG SRC KIB SPC [FAT]
#       The tree SRC in a fresh image of KIB KiB made by mkfs.fat (FAT12 unless FAT, SPC sectors
#       per cluster, fixed serial number and layout) and filled by mcopy -s in sorted order.
set -euo pipefail
export LC_ALL=C.UTF-8

die() { echo "$*"; exit 1; }
usage() { echo "usage: fatimg.sh check IMG SRC [--allow-stale-fat2] [--strict-label] | build IMG SRC KIB SPC [FAT]" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fatimg.XXXXXX")
trap 'rm -rf "$work"' EXIT

# mtools with its checks on and nothing from the caller's environment or home folder.
for v in $(compgen -e | grep '^MTOOLS' || true); do unset "$v"; done
printf 'MTOOLS_SKIP_CHECK=0\nMTOOLS_LOWER_CASE=0\nMTOOLS_NO_VFAT=0\n' > "$work/mtoolsrc"
mtools_env=(env HOME="$work" MTOOLSRC="$work/mtoolsrc")

# "path<TAB>type<TAB>size" of every entry under $1, sorted; folders have no size.
listtree() { (cd "$1" && find . -mindepth 1 -printf '%P\t%y\t%s\n' | sed 's/\td\t[0-9]*$/\td\t-/' | LC_ALL=C sort); }

# The little-endian unsigned field of $2 bytes at offset $1 of the image $img.
u() { od -A n -t u"$2" -j "$1" -N "$2" --endian=little "$img" | tr -d ' '; }

# True when the second FAT equals the first one or holds only its two reserved entries,
# as a format leaves it (FAT12 and FAT16).
stale_fat2_as_formatted() {
  local bps res fats fatsz
  bps=$(u 11 2) res=$(u 14 2) fats=$(u 16 1) fatsz=$(u 22 2)
  [ "$fats" -ge 2 ] && [ "$fatsz" -gt 0 ] || return 1
  local fat1=$((res * bps)) len=$((fatsz * bps))
  local fat2=$((fat1 + len))
  cmp -s -i "$fat1:$fat2" -n "$len" "$img" "$img" && return 0
  # Entries 0 and 1 take 3 bytes in FAT12, 4 in FAT16; a fresh FAT12 has entry 2 zero too.
  [ "$(u "$fat2" 1)" = "$(u 21 1)" ] || return 1
  [ "$(u $((fat2 + 1)) 2)" = 65535 ] || return 1
  cmp -s -n $((len - 4)) /dev/zero <(tail -c +$((fat2 + 5)) "$img")
}

check() {
  img=$1
  local src=$2 stale_fat2=0 strict_label=0
  shift 2
  for o in "$@"; do
    case $o in
      --allow-stale-fat2) stale_fat2=1 ;;
      --strict-label) strict_label=1 ;;
      *) usage ;;
    esac
  done
  [ -f "$img" ] || die "NO IMAGE: $img"
  [ -d "$src" ] || die "NO SOURCE FOLDER: $src"

  # 0. The boot sector's signature, which fsck.fat does not look at.
  [ "$(u 510 2)" = 43605 ] || die "BOOT SECTOR FAIL: no 55 AA signature at offset 510"

  # 1. fsck.fat, read line by line: its progress lines pass, the tolerated diagnostics pass,
  # anything else is a fault.
  local out rc=0 line re known tolerated_seen=0 faults=()
  local progress=(
    '^fsck\.fat [0-9]'
    '^Starting check/repair pass\.$'
    '^Starting verification pass\.$'
    ': [0-9]+ files, [0-9]+/[0-9]+ clusters$'
    '^Leaving filesystem unchanged\.$'
    '^$'
  )
  local tolerated=()
  [ $strict_label = 1 ] ||
    tolerated+=("^Label '' stored in boot sector is not valid\.$" '^  Auto-removing label from boot sector\.$')
  if [ $stale_fat2 = 1 ]; then
    stale_fat2_as_formatted || die "FSCK FAIL: the second FAT is neither the first one nor as formatted"
    tolerated+=('^FATs differ but appear to be intact\.' '^  Using first FAT\.$')
  fi
  out=$(fsck.fat -n -V "$img" 2>&1) || rc=$?
  while IFS= read -r line; do
    known=0
    for re in "${progress[@]}"; do
      if [[ $line =~ $re ]]; then known=1; break; fi
    done
    for re in "${tolerated[@]}"; do
      if [ $known = 0 ] && [[ $line =~ $re ]]; then known=1; tolerated_seen=1; break; fi
    done
    [ $known = 1 ] || faults+=("$line")
  done <<< "$out"
  # Exit code 1 ("errors found") is accepted only when a tolerated diagnostic explains it.
  if [ ${#faults[@]} -gt 0 ] || [ $rc -gt 1 ] || { [ $rc -eq 1 ] && [ $tolerated_seen = 0 ]; }; then
    echo "FSCK FAIL (exit $rc)"
    [ ${#faults[@]} -eq 0 ] || printf '%s\n' "${faults[@]}"
    exit 1
  fi

  # 2. Strict mtools: the root, then the listing of the whole tree and the copy of the whole
  # tree (mtools refuses a recursive listing of an empty root, so those need an entry).
  local err top
  mkdir "$work/out"
  err=$("${mtools_env[@]}" mdir -a -i "$img" ::/ 2>&1 >/dev/null) || die "MTOOLS FAIL (mdir): $err"
  [ -z "$err" ] || die "MTOOLS FAIL (mdir): $err"
  top=$("${mtools_env[@]}" mdir -b -a -i "$img" ::/ 2>&1) || die "MTOOLS FAIL (mdir -b): $top"
  if [ -n "$top" ]; then
    err=$("${mtools_env[@]}" mdir -/ -a -i "$img" ::/ 2>&1 >/dev/null) || die "MTOOLS FAIL (mdir -/): $err"
    [ -z "$err" ] || die "MTOOLS FAIL (mdir -/): $err"
    err=$("${mtools_env[@]}" mcopy -s -n -m -Q -i "$img" '::*' "$work/out/" 2>&1 >/dev/null) ||
      die "MTOOLS FAIL (mcopy): $err"
    [ -z "$err" ] || die "MTOOLS FAIL (mcopy): $err"
  fi

  # 3. The tree copied out against the source.
  local d
  d=$(diff <(listtree "$src") <(listtree "$work/out")) || die "TREE DIFFERS (< source, > image):
$d"
  d=$(diff -r -q "$src" "$work/out") || die "CONTENT DIFFERS:
$d"
  echo "OK"
}

build() {
  local img src=$2 kib=$3 spc=$4 fat=${5:-12}
  img=$(realpath -m "$1")
  [ -d "$src" ] || die "NO SOURCE FOLDER: $src"
  rm -f "$img"
  mkfs.fat -C -a -F "$fat" -s "$spc" --invariant -i 0BADF00D "$img" "$kib" >/dev/null
  local entries=()
  mapfile -d '' entries < <(cd "$src" && find . -mindepth 1 -maxdepth 1 -printf '%P\0' | LC_ALL=C sort -z)
  [ ${#entries[@]} -eq 0 ] && return 0
  (cd "$src" && "${mtools_env[@]}" mcopy -s -Q -m -i "$img" "${entries[@]}" ::/)
}

[ $# -ge 1 ] || usage
cmd=$1
shift
case $cmd in
  check) [ $# -ge 2 ] || usage; check "$@" ;;
  build) [ $# -ge 4 ] && [ $# -le 5 ] || usage; build "$@" ;;
  *) usage ;;
esac
