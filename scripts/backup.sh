#!/usr/bin/env bash
# korvel's main job: builds the chosen kernel release's driver and agent
# (i386) and runs a full and an incremental backup under writers on an
# emulated disk, checking both images against the device at each snapshot.
#   scripts/backup.sh [--release 2.6.N] [agent options]   (--help lists them)
# Builds go to build/<release>-i386, or under $KORVEL_BUILD_ROOT when set;
# either must be a directory that can be written (or created).
# Standard output is the job's; what the script does and the build's
# progress go to standard error. The exit status is the agent's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${KORVEL_BUILD_ROOT:-build}

say() { echo "backup.sh: $*" >&2; }

# configure DIR RELEASE: once per build directory; ninja re-runs CMake
# itself when the project's files change. A build directory that cannot
# be written is named at once, before CMake or ninja fail on it at length.
configure() {
  if ! { mkdir -p "$1" 2>/dev/null && [ -d "$1" ] && [ -w "$1" ]; }; then
    if [ -n "${KORVEL_BUILD_ROOT:-}" ]; then
      say "cannot write $1: KORVEL_BUILD_ROOT='$KORVEL_BUILD_ROOT' must be a directory that can be written (or created)"
    else
      say "cannot write $1: set KORVEL_BUILD_ROOT to a directory that can be written (or created) to build there"
    fi
    exit 4
  fi
  [ -f "$1/build.ninja" ] && return 0
  say "configuring the build of $2 in $1"
  local out
  if ! out=$(cmake -S . -B "$1" -G Ninja -DKORVEL_KERNEL="$2" -DKORVEL_ARCH=i386 2>&1); then
    echo "$out" >&2
    say "configuring the build of $2 failed"
    exit 4
  fi
}

# build DIR TARGET WHAT: quiet when TARGET is up to date; else says what
# it builds, then ninja's progress, a line a step. ninja checks CMake's
# globbed sources on every run: that alone is no work. A failed build
# exits like a failed world.
build() {
  local said='' line
  if ! ninja -C "$1" "$2" | while IFS= read -r line; do
    case $line in
      "ninja: Entering directory"* | *"Re-checking globbed directories"* | "ninja: no work to do.") continue ;;
    esac
    [ -n "$said" ] || { say "building $3 in $1"; said=1; }
    echo "$line" >&2
  done; then
    say "building $3 failed"
    exit 4
  fi
}

# What the build needs from Debian's packages, installed when missing.
bash scripts/deps.sh >&2

# The agent's own option parser, built alone in a second or two, answers
# --help and bad options before the long build, and names the release to
# build (the last --release). It is the same in every release's build; the
# default release's holds it.
checker_dir="$root/2.6.30-i386"
configure "$checker_dir" 2.6.30
build "$checker_dir" korvel-backup-check "the option checker"
answer=$("$checker_dir/korvel-backup-check" "$@") || exit $?
case $answer in
  "release "*) release=${answer#release } ;;
  *) # the usage, for --help
    printf '%s\n' "$answer"
    exit 0 ;;
esac

dir="$root/$release-i386"
configure "$dir" "$release"
build "$dir" korvel-backup "korvel $release and its backup agent"
exec "$dir/korvel-backup" "$@"
