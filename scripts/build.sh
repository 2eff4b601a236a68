#!/usr/bin/env bash
# Builds the korvel module for one kernel release:
#   scripts/build.sh [2.6.N]   (default 2.6.30) -> build/<release>-i386/korvel.ko
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
release=${1:-2.6.30}
dir="build/$release-i386"
cmake -S . -B "$dir" -G Ninja -DKORVEL_KERNEL="$release" -DKORVEL_ARCH=i386 >/dev/null
ninja -C "$dir" korvel
echo "$dir/korvel.ko"
