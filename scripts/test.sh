#!/usr/bin/env bash
# Builds and tests korvel.
#   scripts/test.sh                  every boundary release (i386) and the two
#                                    sanitizer builds on 2.6.30, the
#                                    concurrency suites also preempted
#   scripts/test.sh --quick          2.6.30 on i386 only
#   scripts/test.sh --release 2.6.N  one release on i386
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

releases=(2.6.12 2.6.16 2.6.17 2.6.20 2.6.21 2.6.22 2.6.23 2.6.24 2.6.25 2.6.26 2.6.27 2.6.29 2.6.30)
sanitizers=(thread address)
case "${1:-}" in
  --quick) releases=(2.6.30); sanitizers=() ;;
  --release) releases=("$2"); sanitizers=() ;;
  "") ;;
  *) echo "usage: $0 [--quick | --release 2.6.N]" >&2; exit 2 ;;
esac

jobs=$(nproc)
failed=()
run() { # name, cmake settings...
  local name=$1; shift
  local dir="build/$name"
  echo "=== $name ==="
  if cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; false; }; then
    if ninja -C "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { tail -50 "$dir.build.log"; false; }; then
      (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300) || failed+=("$name")
      return
    fi
  fi
  failed+=("$name")
}
mkdir -p build
for r in "${releases[@]}"; do
  run "$r-i386" -DKORVEL_KERNEL="$r" -DKORVEL_ARCH=i386
done
# The sanitizer builds' directories hold a space, so a path with one keeps
# building.
for s in "${sanitizers[@]}"; do
  run "2.6.30 $s" -DKORVEL_KERNEL=2.6.30 -DKORVEL_ARCH=native -DKORVEL_SANITIZE="$s" -DCMAKE_BUILD_TYPE=Debug
done
# The concurrency suites once more with seeded preemption, in the
# ThreadSanitizer build, where a race window that opens is also reported.
preempted='^(Interception|HeldRequests|Automap|AutomapCommands|CowStore|CowStoreFaults|FileSystem|CoreLocks|MemPool|WritesInFlight|WritesInFlightChain|WritesInFlightAtTheEnd|CountedWrite)\.'
for s in "${sanitizers[@]}"; do
  [ "$s" = thread ] || continue
  echo "=== 2.6.30 thread, preempted ==="
  (cd "build/2.6.30 thread" && KORVEL_PREEMPT=20 ctest -j "$jobs" --output-on-failure --timeout 300 -R "$preempted") ||
    failed+=("2.6.30 thread, preempted")
done
if [ ${#failed[@]} -gt 0 ]; then
  printf -v list '%s; ' "${failed[@]}"
  echo "FAILED: ${list%; }"
  exit 1
fi
echo "all builds passed"
