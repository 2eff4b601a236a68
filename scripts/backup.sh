#!/usr/bin/env bash
# korvel's main job: builds the chosen kernel release's driver and agent
# (i386) and runs a full and an incremental backup under writers on an
# emulated disk, checking both images against the device at each snapshot.
#   scripts/backup.sh [--release 2.6.N] [agent options: --disk-mb N
#       --block-size N --writers N --raw-writers N --write-delay-us N
#       --disk-delay-us N --cache-blocks N --seed N]
# Exit status 0 when both images were exact.
set -euo pipefail
cd "$(dirname "$0")/.."
release=2.6.30
if [ "${1:-}" = "--release" ]; then
  release=$2
  shift 2
fi
bash scripts/deps.sh
dir="build/$release-i386"
cmake -S . -B "$dir" -G Ninja -DKORVEL_KERNEL="$release" -DKORVEL_ARCH=i386 >/dev/null
ninja -C "$dir" korvel-backup >/dev/null
exec "$dir/korvel-backup" "$@"
