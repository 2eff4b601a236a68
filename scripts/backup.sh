#!/usr/bin/env bash
# korvel's main job: builds the chosen kernel release's driver and agent
# (i386) and runs a full and an incremental backup under writers on an
# emulated disk, checking both images against the device at each snapshot.
#   scripts/backup.sh [--release 2.6.N] [agent options]   (--help lists them)
# Every option goes through to the agent, --release too (which it checks
# against the release it was built for); the exit status is the agent's.
set -euo pipefail
cd "$(dirname "$0")/.."
release=2.6.30
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    --release=*) release=${args[i]#--release=} ;;
    --release)
      if ((i + 1 >= ${#args[@]})); then
        echo "backup.sh: option --release needs a value (2.6.12..2.6.30)" >&2
        exit 2
      fi
      release=${args[i + 1]}
      i=$((i + 1)) ;;
    --) break ;;
  esac
done
if ! [[ $release =~ ^2\.6\.(1[2-9]|2[0-9]|30)$ ]]; then
  echo "backup.sh: --release $release is not a supported release (2.6.12..2.6.30)" >&2
  exit 2
fi
bash scripts/deps.sh
dir="build/$release-i386"
# Quiet unless the build fails; a failed build exits like a failed world.
if ! out=$(cmake -S . -B "$dir" -G Ninja -DKORVEL_KERNEL="$release" -DKORVEL_ARCH=i386 2>&1 &&
  ninja -C "$dir" korvel-backup 2>&1); then
  echo "$out" >&2
  echo "backup.sh: the build for $release failed" >&2
  exit 4
fi
exec "$dir/korvel-backup" "$@"
