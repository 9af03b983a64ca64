#!/bin/bash
# Image building side by side with mkfs.fat + mcopy -s and the tar floor (cases A, B, D, C),
# then the same-prefix long-name folder. Build first:
#   cmake --build --preset dev --target fat_build
# usage: bench/fat/run.sh [ROUNDS] [SAME_PREFIX_N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${FAT_BUILD:-$here/../../build/dev/bench/fat/fat_build}
python3 "$here/bench_fat.py" "$build" "${1:-7}" A B D C
python3 "$here/same_prefix.py" "$build" "${2:-2000}"
