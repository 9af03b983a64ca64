#!/bin/bash
# Image building side by side with mkfs.fat + mcopy and the I/O floors (trees A, B, D, C),
# then the same-prefix long-name folder. Build first:
#   cmake --build --preset dev --target fat_build
# usage: bench/fat/run.sh [ROUNDS] [SAME_PREFIX_N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tools=$(cd "$here/../../../shared/tools/fat" && pwd)
build=${FAT_BUILD:-$here/../../build/dev/bench/fat/fat_build}
rounds=${1:-7}
export OURS="$build {img} {src} {kib} {spc} {fat} >/dev/null"
python3 "$tools/bench.py" "$rounds" A_2000mixed_60MB_fat12_128MB B_1000mixed_32MB_fat12_64MB \
  D_3500small_7MB_fat12_16MB C_20000small_42MB_fat16_128MB | tee /dev/stderr |
  awk '/^[A-D]_/ {c=$1} / (OURS|mkfs\+mcopy|tar_floor) / {m[c" "$1]=$3}
       END {for (k in m) if (k ~ / OURS$/) {split(k, p, " ");
            printf "%s: ours/(mkfs.fat+mcopy) %.2f, ours/tar %.2f\n", p[1],
                   m[k]/m[p[1]" mkfs+mcopy"], m[k]/m[p[1]" tar_floor"]}}' | sort
python3 "$here/same_prefix.py" "$build" "${2:-2000}"
