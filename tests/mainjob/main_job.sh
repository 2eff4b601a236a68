#!/bin/sh
# The main job as a user meets it: bad options and the usage text, a
# failed backup, an exact run's report, a slow disk, its image files, a
# cache filled past its cap at each block size, the test world's hold on
# the reads, and scripts/backup.sh before and around its build.
# Usage: main_job.sh options|failure|exact|slow|images|fill|fill_large|hold|script AGENT BACKUP_SH RELEASE CHECKER
set -u
group=$1 agent=$2 backup_sh=$3 release=$4 checker=$5
other=2.6.12
[ "$release" = 2.6.12 ] && other=2.6.30
failed=0
out=$(mktemp) err=$(mktemp) tmp=$(mktemp -d)
trap 'rm -rf "$out" "$err" "$tmp"' EXIT

# expect STATUS STREAM PATTERN COMMAND...: runs the command and checks its
# exit status and that STREAM (out or err) matches the extended regex.
expect() {
  status=$1 stream=$2 pattern=$3
  shift 3
  "$@" >"$out" 2>"$err"
  got=$?
  file=$out
  [ "$stream" = err ] && file=$err
  if [ "$got" -ne "$status" ] || ! grep -Eq -e "$pattern" "$file"; then
    echo "FAIL: $* -> exit $got (want $status), $stream wants /$pattern/"
    echo "  stdout: $(head -c 600 "$out")"
    echo "  stderr: $(head -c 600 "$err")"
    failed=1
  fi
}

# has STREAM WHAT PATTERN...: the last command's STREAM matches every
# extended regex; WHAT names the output in a failure.
has() {
  file=$out
  [ "$1" = err ] && file=$err
  what=$2
  shift 2
  for want in "$@"; do
    grep -Eq -e "$want" "$file" || { echo "FAIL: $what lacks /$want/"; failed=1; }
  done
}

# expect_report COMMAND...: the command runs to its report, exact or failed
# through the cache (exit 0 or 3), never with a writer's failure.
expect_report() {
  "$@" >"$out" 2>"$err"
  got=$?
  if { [ "$got" -ne 0 ] && [ "$got" -ne 3 ]; } || grep -Eq 'writer failed|TEST WORLD FAILED' "$out" ||
    ! grep -Eq '^(both images exact|BACKUP FAILED) \(exit status [03]\)$' "$out"; then
    echo "FAIL: $* -> exit $got (want 0 or 3, ending with its report)"
    cat "$out" "$err"
    failed=1
  fi
}

# lacks STREAM WHAT PATTERN: the last command's STREAM has no line matching.
lacks() {
  file=$out
  [ "$1" = err ] && file=$err
  if grep -Eq -e "$3" "$file"; then
    echo "FAIL: $2 has /$3/: $(grep -E -e "$3" "$file" | head -3)"
    failed=1
  fi
}

# adds_up: the last refusal's figures add up as printed. For low memory
# set too small: the writes and the tables fit in the least value named.
# For a process too small: what the rest takes is the sum of its parts,
# and the machine needs more than is left, which with it is the budget.
adds_up() {
  awk -v what="$1" '
    /is too small for/ {
      match($0, /need [0-9.]+ MiB/); w = substr($0, RSTART + 5, RLENGTH - 9) + 0
      match($0, /tables [0-9.]+ MiB/); t = substr($0, RSTART + 7, RLENGTH - 11) + 0
      match($0, /KORVEL_LOWMEM_MB=[0-9]+ fits/); m = substr($0, RSTART + 17, RLENGTH - 22) + 0
      if (!(m > 0 && w + t <= m)) { print "FAIL: " what ": " w " + " t " MiB is not within " m ": " $0; exit 1 }
    }
    /needs [0-9]+ MiB at least/ {
      n = split(substr($0, index($0, "needs")), f, /[^0-9]+/); split("", v); k = 0
      for (i = 1; i <= n; i++) if (f[i] != "") v[++k] = f[i] + 0
      # needs, left, disk, writers, takes, budget, then the three parts
      # (a 32-bit process: the 32 is not a figure of the sum)
      if (v[7] == 32) { for (i = 7; i < k; i++) v[i] = v[i + 1] }
      left = v[6] > v[5] ? v[6] - v[5] : 0
      if (!(v[1] > v[2] && v[5] == v[7] + v[8] + v[9] && v[2] == left)) {
        print "FAIL: " what " does not add up: " $0; exit 1
      }
    }' "$err" || failed=1
}

# least_need WHAT LIMIT COMMAND...: the machine's need in the last
# refusal, made under ulimit -v LIMIT, is the least the plan accepts, to
# a MiB: COMMAND (the option checker, which plans as the agent does) is
# accepted under the limit that leaves it that much, and refused under
# the largest that leaves it two MiB less. The process's own share is
# the limit less the agent's budget, as the refusal states both.
least_need() {
  what=$1 lim=$2
  shift 2
  figures=$(sed -n 's/.* needs \([0-9]*\) MiB at least, [0-9]* MiB are left for it: .* takes \([0-9]*\) MiB of the agent.s \([0-9]*\) MiB .*/\1 \2 \3/p' "$err")
  if [ -z "$figures" ]; then
    echo "FAIL: $what states no need: $(cat "$err")"
    failed=1
    return
  fi
  need=${figures%% *} taken=$(echo "$figures" | cut -d' ' -f2) budget=${figures##* }
  base=$((lim / 1024 - budget))
  need_at=$(((taken + need + base) * 1024)) need_below=$(((taken + need - 2 + base) * 1024 + 1023))
  if ! sh -c 'ulimit -v "$0" && exec "$@"' "$need_at" "$@" >/dev/null 2>&1; then
    echo "FAIL: $what: the stated need, $need MiB, is refused under ulimit -v $need_at: $*"
    failed=1
  fi
  if sh -c 'ulimit -v "$0" && exec "$@"' "$need_below" "$@" >/dev/null 2>&1; then
    echo "FAIL: $what: $((need - 2)) MiB, less than the stated need of $need, is accepted under ulimit -v $need_below: $*"
    failed=1
  fi
}

if [ "$group" = options ]; then
  # Every bad value names its option and range, quoted; a bad option word
  # is named as given, with the options it may have meant: one dash for
  # two, an ambiguous prefix, a value to --help. On standard error, exit 2.
  while IFS='|' read -r args pattern; do
    [ -z "$args" ] && continue
    # shellcheck disable=SC2086
    expect 2 err "$pattern" "$agent" $args
  done <<'TABLE'
--disk-mb -5|--disk-mb: '-5' .* 2\.\.1024
--disk-mb 8x|--disk-mb: '8x' .* 2\.\.1024
--disk-mb 1|--disk-mb: '1' .* 2\.\.1024
--disk-mb 1025|--disk-mb: '1025' .* 2\.\.1024
--disk-mb=|--disk-mb: '' .* 2\.\.1024
--disk-mb|--disk-mb needs a value \(2\.\.1024\)
--writers abc|--writers: 'abc' .* 0\.\.64
--raw-writers 65|--raw-writers: '65' .* 0\.\.64
--block-size 3000|--block-size: '3000' .* 512, 1024, 2048 or 4096
--block-size 256|--block-size: '256' .* 512, 1024, 2048 or 4096
--write-delay-us 1000001|--write-delay-us: '1000001' .* 0\.\.1000000
--disk-delay-us +5|--disk-delay-us: '\+5' .* 0\.\.1000000
--cache-blocks 4294967296|--cache-blocks: '4294967296' .* 0\.\.4294967295
--seed 18446744073709551616|--seed: '18446744073709551616' .* 0\.\.18446744073709551615
--seed 3 --disk-mb 0 --writers 2|--disk-mb: '0'
--release|--release needs a value \(2\.6\.12\.\.2\.6\.30\)
--release 2.6.31|--release '2\.6\.31' is not a supported release \(2\.6\.12\.\.2\.6\.30\)
--release 2.6.11|--release '2\.6\.11' is not a supported release
--release 2.6.012|--release '2\.6\.012' is not a supported release
--release=|--release '' is not a supported release
--bogus|unknown option '--bogus'
--writers 2 -x|unknown option '-x'
stray|unexpected argument 'stray'
--help=foo|^korvel-backup: option --help takes no value$
--he=foo|^korvel-backup: option --help takes no value$
-disk-mb 8|^korvel-backup: unknown option '-disk-mb': did you mean --disk-mb\?$
-disk 8|^korvel-backup: unknown option '-disk': did you mean --disk-mb or --disk-delay-us\?$
-xyz|^korvel-backup: unknown option '-xyz'$
stray -xyz|^korvel-backup: unknown option '-xyz'$
-x -xyz|^korvel-backup: unknown option '-x'$
--disk 8|^korvel-backup: option '--disk' is ambiguous: --disk-mb or --disk-delay-us$
--r=2.6.30|^korvel-backup: option '--r' is ambiguous: --raw-writers or --release$
--disk-m 1|^korvel-backup: --disk-mb: '1'
--disk-m|^korvel-backup: option --disk-mb needs a value \(2\.\.1024\)$
TABLE
  # The variables that size the machine are read the kernel's way, and a
  # value it would not take is refused, quoted, with its range.
  while IFS='|' read -r var value pattern; do
    [ -z "$var" ] && continue
    expect 2 err "^korvel-backup: $pattern\$" env "$var=$value" "$agent" --disk-mb 8
  done <<'TABLE'
KORVEL_LOWMEM_MB|abc|KORVEL_LOWMEM_MB='abc' is not a whole number of MiB in 1\.\.768
KORVEL_LOWMEM_MB||KORVEL_LOWMEM_MB='' is not a whole number of MiB in 1\.\.768
KORVEL_LOWMEM_MB|0|KORVEL_LOWMEM_MB='0' is not a whole number of MiB in 1\.\.768
KORVEL_LOWMEM_MB|769|KORVEL_LOWMEM_MB='769' is not a whole number of MiB in 1\.\.768
KORVEL_LOWMEM_MB| 64|KORVEL_LOWMEM_MB=' 64' is not a whole number of MiB in 1\.\.768
KORVEL_HIGHMEM_MB|-5|KORVEL_HIGHMEM_MB='-5' is not a whole number of MiB in 0\.\.512
KORVEL_HIGHMEM_MB|513|KORVEL_HIGHMEM_MB='513' is not a whole number of MiB in 0\.\.512
KORVEL_HIGHMEM_MB|64M|KORVEL_HIGHMEM_MB='64M' is not a whole number of MiB in 0\.\.512
TABLE
  # The test world's hold on the reads counts distinct blocks of the file
  # system written raw: more than it has, or with no raw writer, would
  # wait for ever.
  while IFS='|' read -r value args pattern; do
    [ -z "$value" ] && continue
    # shellcheck disable=SC2086
    expect 2 err "^korvel-backup: $pattern\$" env KORVEL_RAW_WRITES_FIRST="$value" "$agent" $args
  done <<'TABLE'
x|--disk-mb 8|KORVEL_RAW_WRITES_FIRST='x' is not a whole number of blocks in 0\.\.1792
1793|--disk-mb 8|KORVEL_RAW_WRITES_FIRST='1793' is not a whole number of blocks in 0\.\.1792
-1|--disk-mb 8|KORVEL_RAW_WRITES_FIRST='-1' is not a whole number of blocks in 0\.\.1792
3|--disk-mb 8 --raw-writers 0|KORVEL_RAW_WRITES_FIRST=3 waits for raw writers, and --raw-writers is 0
TABLE
  # Low memory set as large as a 1 GiB disk leaves room for is not
  # refused for the low memory it does not fill.
  expect 0 out "^release 2\\.6\\.30\$" env KORVEL_LOWMEM_MB=500 "$checker" --disk-mb 1024
  # Low memory set too small for the writers alone is refused, with what
  # they need: more than it gives.
  expect 2 err "^korvel-backup: KORVEL_LOWMEM_MB=1 is too small for 128 writers: their writes in flight need [0-9.]+ MiB of low memory" \
    env KORVEL_LOWMEM_MB=1 "$agent" --disk-mb 16 --block-size 512 --writers 64 --raw-writers 64
  adds_up "the refusal of low memory set too small for 128 writers"
  # With high memory set alone, low memory is planned for the high memory
  # given: the more high memory, the less low memory fits beside it.
  if [ "$(od -An -tx1 -j4 -N1 "$agent" | tr -d ' ')" = 01 ]; then
    # Under an address-space limit the process, not low memory's most,
    # bounds the plan; a run without writers ends in a second or so.
    low_with() {
      sh -c 'ulimit -v 1200000 && exec env "$@"' sh "$@" "$agent" --disk-mb 8 --writers 0 --raw-writers 0 2>/dev/null |
        sed -n 's/^machine: \([0-9]*\) MiB of low memory, \([0-9]*\) MiB of high.*/\1 \2/p'
    }
    set -- $(low_with KORVEL_SEED=1) $(low_with KORVEL_HIGHMEM_MB=64) $(low_with KORVEL_HIGHMEM_MB=512)
    if [ $# -ne 6 ] || [ "$4" -ne 64 ] || [ "$6" -ne 512 ] || [ "$3" -le "$1" ] || [ "$5" -ge "$1" ]; then
      echo "FAIL: low memory (MiB) and high memory, planned / with 64 set / with 512 set: $*"
      failed=1
    fi
  fi
  # Quoted, so the space shows.
  expect 2 err "^korvel-backup: --release ' 2\.6\.20' is not a supported release" "$agent" --release ' 2.6.20'
  expect 2 err "built for $release; scripts/backup.sh --release $other" "$agent" --release "$other"
  # The last --release counts: an earlier one of another release is no
  # error, a later one is.
  expect 2 err "^korvel-backup: --disk-mb: '1'" "$agent" --release "$other" --release "$release" --disk-mb 1
  expect 2 err "built for $release; scripts/backup.sh --release $other" "$agent" --release "$release" --release "$other"
  expect 2 err "^Try 'korvel-backup --help'\.$" "$agent" --bogus
  # The usage on standard output with every option, its default and the
  # exit statuses; in any position.
  expect 0 out '--disk-mb N .*2\.\.1024 \[64\]' "$agent" --help
  expect 0 out "--release 2\.6\.N .*\[$release\]" "$agent" --writers 1 --help
  expect 0 out '--cache-blocks N .*\[65536\]' "$agent" -h
  # 0 is read as "no limit" by many: the usage says what it is.
  has out 'the usage' '^ +0 means no cache at all, not no limit' '^  3  a backup failed' \
    '^Memory: the agent is a 32-bit process\. The disk takes --disk-mb and a 32nd;$' '^the images of its partition are files in [$]TMPDIR' \
    '^  [0-9.]+ KiB at 4096-byte blocks, [0-9.]+ (bytes|KiB) at 512-byte ones\.$' \
    '^So a cache that outgrows the machine fails the backup \(state 10\) rather than$'
  # Runs with one seed differ all the same: the usage says why.
  has out 'the usage' '^  --seed N +seed of the world.s random choices' "^ +varies, so two runs with one seed can differ"
  if [ -s "$err" ]; then
    echo "FAIL: --help wrote to standard error: $(cat "$err")"
    failed=1
  fi
elif [ "$group" = failure ]; then
  # No copy-on-write cache at all: the first write after the snapshot
  # fails the backup. It is a failure, put down to the step that failed,
  # with the driver's lines that explain it, and no image is judged; the
  # incremental backup is not run. The kernel log, echoed on standard
  # error, shows the routine lines the report leaves out.
  expect 3 out 'full backup FAILED at copy-on-write: state 10 \(the copy-on-write cache is full' \
    env KORVEL_KLOG=1 KORVEL_RAW_WRITES_FIRST=1 "$agent" --disk-mb 8 --cache-blocks 0
  has out "the failed backup's report" '^  the driver.s lines that explain it:$' \
    '^    <3>getCacheBlock: configured max cache memory reached \(0 blocks\)' \
    '^incremental backup: not run, since the full backup failed$' \
    '^BACKUP FAILED \(exit status 3\)' \
    '^full backup: driver statistics$' '^    limit \(--cache-blocks or the machine.s\) +0 blocks$' \
    '^    state at close +10 \(the copy-on-write' \
    '^  --cache-blocks 0 allows no cache at all: a larger --cache-blocks( \(the machine.s memory holds up to [0-9]+\))? gives it room$'
  has err 'the kernel log' 'Going to freez'
  lacks out "the failed backup's report" 'Going to freez'
  # The state may already show it after the snapshot; else the command
  # that next met the failed backup is named, refused for that state.
  if grep -q 'after that' "$out" &&
    ! grep -Eq '^  after that, (read blocks|load block map) was refused: status 2 \(the backup had failed: state 10\)$' "$out"; then
    echo "FAIL: the refused command is not named with the state that refused it"
    failed=1
  fi
  lacks out "the failed backup's report" 'IMAGES NOT EXACT|image exact|^incremental backup: starting'
  [ $failed -eq 0 ] || cat "$out"
  # A cache of one block: the second save fails the backup, and a larger
  # --cache-blocks is what lets it through. The reads wait for two blocks
  # written raw since the snapshot, so the cache fills whatever the pace.
  expect 3 out 'full backup FAILED at copy-on-write: state 10' \
    env KORVEL_RAW_WRITES_FIRST=2 "$agent" --disk-mb 8 --cache-blocks 1 --writers 4 --write-delay-us 0
  has out "the report of a cache at its limit" \
    '^full: the raw writers wrote 2 blocks since the snapshot; the reads begin$' \
    '^  the cache reached its limit, --cache-blocks 1: a larger --cache-blocks( \(the machine.s memory holds up to [0-9]+\))? gives it more room'
  [ $failed -eq 0 ] || cat "$out"
  # Low memory set too small for the writes in flight, the driver's tables
  # and a block of cache is refused, naming the least value that fits:
  # one less is refused too, and that one runs to its report.
  while IFS='|' read -r low args; do
    [ -z "$low" ] && continue
    # shellcheck disable=SC2086
    expect 2 err "^korvel-backup: KORVEL_LOWMEM_MB=$low is too small for [0-9]+ writers: their writes in flight need [0-9.]+ MiB of low memory, the driver.s tables [0-9.]+ MiB beside them, and the cache a block at least; KORVEL_LOWMEM_MB=[0-9]+ fits, the least that does$" \
      env KORVEL_LOWMEM_MB="$low" "$agent" $args
    adds_up "the refusal of KORVEL_LOWMEM_MB=$low"
    least=$(sed -n 's/.*; KORVEL_LOWMEM_MB=\([0-9]*\) fits, the least that does$/\1/p' "$err")
    [ -n "$least" ] || continue
    # shellcheck disable=SC2086
    expect 2 err "^korvel-backup: KORVEL_LOWMEM_MB=$((least - 1)) is too small .*; KORVEL_LOWMEM_MB=$least fits" \
      env KORVEL_LOWMEM_MB=$((least - 1)) "$agent" $args
    # shellcheck disable=SC2086
    expect_report env KORVEL_LOWMEM_MB="$least" "$agent" $args
  done <<'TABLE'
4|--disk-mb 8 --writers 1 --raw-writers 1
1|--disk-mb 8 --writers 0 --raw-writers 64 --write-delay-us 0
2|--disk-mb 8 --writers 64 --raw-writers 0 --write-delay-us 0
5|--disk-mb 64 --block-size 512 --writers 64 --raw-writers 0 --write-delay-us 0
TABLE
  # A machine that holds a small cache: the cap the job plans is the one
  # a hint names for a smaller --cache-blocks; at that cap, the machine
  # is the limit, and no larger --cache-blocks is offered. A smaller disk
  # would not help, and is not offered either. The reads wait for more
  # blocks written raw than the cache holds.
  small="--disk-mb 8 --writers 4 --write-delay-us 0"
  # No cache allowed: a larger --cache-blocks gives the cache room, and
  # the hint says how large the machine allows.
  # shellcheck disable=SC2086
  expect 3 out 'full backup FAILED at copy-on-write: state 10' \
    env KORVEL_LOWMEM_MB=5 KORVEL_RAW_WRITES_FIRST=1 "$agent" $small --cache-blocks 0
  has out "the report of no cache" \
    '^  --cache-blocks 0 allows no cache at all: a larger --cache-blocks \(the machine.s memory holds up to [0-9]+\) gives it room$'
  cap=$(sed -n 's/.*(the machine.s memory holds up to \([0-9]*\)).*/\1/p' "$out")
  if [ -z "$cap" ] || [ "$cap" -lt 2 ]; then
    echo "FAIL: KORVEL_LOWMEM_MB=5 $small: no cap of 2 blocks or more named"
    failed=1
    cap=2
  fi
  # shellcheck disable=SC2086
  expect 3 out 'full backup FAILED at copy-on-write: state 10' \
    env KORVEL_LOWMEM_MB=5 KORVEL_RAW_WRITES_FIRST=2 "$agent" $small --cache-blocks 1
  has out "the report of a cache at its limit" \
    "^  the cache reached its limit, --cache-blocks 1: a larger --cache-blocks \\(the machine.s memory holds up to $cap\\) gives it more room; fewer or slower writers"
  [ $failed -eq 0 ] || cat "$out"
  # shellcheck disable=SC2086
  expect 3 out 'full backup FAILED at copy-on-write: state 10' \
    env KORVEL_LOWMEM_MB=5 KORVEL_RAW_WRITES_FIRST=$((cap + 1)) "$agent" $small --cache-blocks "$cap"
  has out "the report of a cache at the machine's cap" "^machine: 5 MiB of low memory, .* holds at most $cap blocks\$" \
    "^  the cache held $cap blocks, all that the emulated machine.s low memory \\(5 MiB\\) holds beside the rest: a larger KORVEL_LOWMEM_MB, up to [0-9]+ here, gives the machine more; fewer or slower writers"
  lacks out "the report of a cache at the machine's cap" 'a larger --cache-blocks|a smaller --disk-mb'
  [ $failed -eq 0 ] || cat "$out"
  # One more block than the machine holds is capped at what it holds.
  # shellcheck disable=SC2086
  expect 3 out "^machine: 5 MiB of low memory, .* holds at most $cap blocks, what the low memory holds beside the rest\$" \
    env KORVEL_LOWMEM_MB=5 KORVEL_RAW_WRITES_FIRST=$((cap + 1)) "$agent" $small --cache-blocks $((cap + 1))
  # The heaviest writers on a small machine: the cache's cap is what they
  # meet, never a writer's allocation.
  expect_report env KORVEL_LOWMEM_MB=6 "$agent" --disk-mb 4 --block-size 512 --writers 64 --raw-writers 64 \
    --write-delay-us 0 --cache-blocks 4294967295
  # A low memory set as large as the machine's most runs on the smallest
  # disk, and one far larger than a small cache needs is not refused.
  expect 0 out '^both images exact \(exit status 0\)$' env KORVEL_LOWMEM_MB=768 "$agent" --disk-mb 2
  # Whether 100 blocks hold the writers' saves is the threads' pace: the
  # run must end with its report either way.
  expect_report env KORVEL_LOWMEM_MB=700 "$agent" --disk-mb 8 --cache-blocks 100
  has out 'the run with a large low memory set' '^machine: 700 MiB of low memory, .* holds at most 100 blocks$'
  if [ "$(od -An -tx1 -j4 -N1 "$agent" | tr -d ' ')" = 01 ]; then
    # A 32-bit agent under an address-space limit. The option checker and
    # the agent plan from one budget: a disk one accepts, the other runs.
    limited() { sh -c 'ulimit -v 430000 && exec "$@"' sh "$@"; }
    expect 2 err "^korvel-backup: the emulated machine needs [0-9]+ MiB at least, [0-9]+ MiB are left for it: a disk of 1024 MiB with 2 writers takes [0-9]+ MiB of the agent.s [0-9]+ MiB \(a 32-bit process, under its address-space limit\): .*; --disk-mb [0-9]+ or less fits$" \
      limited "$agent" --writers 1 --raw-writers 1 --disk-mb 1024
    lacks out 'the refusal' '.'
    adds_up "the refusal of a disk too large for the limit"
    least_need "the refusal of a disk too large for the limit" 430000 "$checker" --writers 1 --raw-writers 1 --disk-mb 1024
    fits=$(sed -n 's/.*; --disk-mb \([0-9]*\) or less fits$/\1/p' "$err")
    if [ -n "$fits" ]; then
      expect 2 err "^korvel-backup: the emulated machine needs .* a disk of $((fits + 1)) MiB .* --disk-mb $fits or less fits$" \
        limited "$agent" --writers 1 --raw-writers 1 --disk-mb $((fits + 1))
      expect 2 err "^backup\.sh: the emulated machine needs .* a disk of $((fits + 1)) MiB .* --disk-mb $fits or less fits$" \
        limited "$checker" --writers 1 --raw-writers 1 --disk-mb $((fits + 1))
      expect 0 out "^release 2\\.6\\.30\$" limited "$checker" --writers 1 --raw-writers 1 --disk-mb "$fits"
      # The process is what caps the cache there: the hint names a smaller
      # disk. The reads wait until the cache must have filled.
      limited env KORVEL_RAW_WRITES_FIRST=1 "$agent" --writers 1 --raw-writers 1 --disk-mb "$fits" --cache-blocks 0 \
        >"$out" 2>"$err"
      pcap=$(sed -n 's/.*(the machine.s memory holds up to \([0-9]*\)).*/\1/p' "$out")
      expect 3 out 'full backup FAILED at copy-on-write: state 10' \
        limited env KORVEL_RAW_WRITES_FIRST=$((${pcap:-0} + 1)) "$agent" --writers 1 --raw-writers 1 --disk-mb "$fits"
      has out "the report of a cache the process caps" \
        "^  the cache held $pcap blocks, all that the emulated machine.s low memory \\([0-9]+ MiB\\) holds beside the rest, fewer than --cache-blocks 65536: a smaller --disk-mb leaves the machine more; fewer or slower writers"
      [ $failed -eq 0 ] || cat "$out"
    fi
    # A low memory set larger than the process backs is not refused: the
    # cache is capped at what the process backs, and the machine line says
    # so. The hint on a smaller low memory names the least value that
    # gives the cache all of that: one less gives less.
    lw="--disk-mb 8 --writers 0 --raw-writers 1 --write-delay-us 0 --cache-blocks 4294967295"
    cap_with() {
      # shellcheck disable=SC2086
      limited env KORVEL_LOWMEM_MB="$1" KORVEL_RAW_WRITES_FIRST=0 "$agent" $lw |
        sed -n 's/^machine: .* holds at most \([0-9]*\) blocks, what \(.*\) beside the rest$/\1 \2/p'
    }
    set -- $(cap_with 768)
    if [ "$*" != "$1 the process backs of the low memory" ]; then
      echo "FAIL: KORVEL_LOWMEM_MB=768 under the limit: the machine line does not say the process caps the cache: $*"
      failed=1
    fi
    most_cap=$1
    cap5=$(cap_with 5 | cut -d' ' -f1)
    # shellcheck disable=SC2086
    expect 3 out 'full backup FAILED at copy-on-write: state 10' \
      limited env KORVEL_LOWMEM_MB=5 KORVEL_RAW_WRITES_FIRST=$((${cap5:-0} + 1)) "$agent" $lw
    has out "the report of a cache at a small low memory's cap" \
      "^  the cache held $cap5 blocks, all that the emulated machine.s low memory \\(5 MiB\\) holds beside the rest, fewer than --cache-blocks 4294967295: a larger KORVEL_LOWMEM_MB, up to [0-9]+ here, gives the machine more; fewer or slower writers"
    most=$(sed -n 's/.*a larger KORVEL_LOWMEM_MB, up to \([0-9]*\) here.*/\1/p' "$out")
    at=$(cap_with "${most:-768}" | cut -d' ' -f1)
    below=$(cap_with $((${most:-768} - 1)) | cut -d' ' -f1)
    if [ -z "$most" ] || [ "$at" != "$most_cap" ] || [ "${below:-0}" -ge "${at:-0}" ]; then
      echo "FAIL: the hint's KORVEL_LOWMEM_MB=${most:-none} under the limit: cap $at (the process backs $most_cap), one less: $below"
      cat "$out"
      failed=1
    fi
    # High memory set larger than the process can hold beside the rest is
    # refused, naming the most that fits: it runs, one more is refused.
    limited_high() { sh -c 'ulimit -v 700000 && exec "$@"' sh env KORVEL_HIGHMEM_MB="$1" "$agent" --disk-mb 2; }
    expect 2 err "^korvel-backup: the emulated machine as KORVEL_HIGHMEM_MB=512 sets it needs [0-9]+ MiB at least, .*; KORVEL_HIGHMEM_MB=[0-9]+ fits, the most that does$" \
      limited_high 512
    adds_up "the refusal of high memory too large for the limit"
    least_need "the refusal of high memory too large for the limit" 700000 env KORVEL_HIGHMEM_MB=512 "$checker" --disk-mb 2
    high=$(sed -n 's/.*; KORVEL_HIGHMEM_MB=\([0-9]*\) fits, the most that does$/\1/p' "$err")
    if [ -n "$high" ]; then
      expect 2 err "KORVEL_HIGHMEM_MB=$((high + 1)) sets it .*; KORVEL_HIGHMEM_MB=$high fits" limited_high $((high + 1))
      expect_report limited_high "$high"
    fi
    # A small disk under limits that leave the machine less than it needs,
    # with high memory planned (its arena or, failing that, none) or set to
    # none: the refusal adds up and names the least the plan accepts.
    while IFS='|' read -r lim vars args; do
      [ -z "$lim" ] && continue
      # shellcheck disable=SC2086
      expect 2 err "^korvel-backup: the emulated machine .*needs [0-9]+ MiB at least, [0-9]+ MiB are left for it: a disk of 16 MiB " \
        sh -c 'ulimit -v "$0" && exec "$@"' "$lim" env $vars "$agent" $args
      adds_up "the refusal of ${vars:+$vars }$args under ulimit -v $lim"
      # shellcheck disable=SC2086
      least_need "the refusal of ${vars:+$vars }$args under ulimit -v $lim" "$lim" env $vars "$checker" $args
    done <<'TABLE'
298000||--disk-mb 16
250000||--disk-mb 16
298000|KORVEL_HIGHMEM_MB=0|--disk-mb 16
250000|KORVEL_HIGHMEM_MB=0|--disk-mb 16
TABLE
  fi
elif [ "$group" = exact ]; then
  # Both images exact on a small disk, each backup summed up, its
  # statistics labelled, and nothing left unsaid after the last read.
  expect 0 out '^both images exact \(exit status 0\)$' "$agent" --disk-mb 8 --writers 3
  has out 'the report' \
    '^full backup: 1792 blocks \(7\.00 MiB\) read in [0-9.]+ s, [1-9][0-9.]* (B|KiB|MiB|GiB)/s; image exact$' \
    '^incremental backup: [0-9]+ blocks .* read, changed blocks only in [0-9.]+ s, [0-9.]+ (B|KiB|MiB|GiB)/s; image exact$' \
    '^full backup: file system frozen [0-9.]+ s by the driver.s count, from its freeze call to the thaw$' \
    '^  of that, the freeze call took [0-9.]+ s: .* the check.s capture of the device at the frozen instant \([0-9.]+ s\)$' \
    '^incremental backup: file system frozen' '^  snapshot taken [0-9.]+ s after the open' \
    '^full: snapshot taken; reading 1792 blocks$' \
    '^incremental backup: driver statistics$' '^  copy-on-write cache$' \
    '^    freeze call, write-back included +[0-9.]+ s$' '^    frozen: freeze call to thaw +[0-9.]+ s$' \
    '^    partition size +7168 KiB$' '^incremental: all blocks read; closing the backup' \
    '^    blocks read from the disk +[0-9]+ blocks?$' '^    old contents used, some over disk reads +[0-9]+ blocks?$' \
    '^incremental: stopping the writers$' '^incremental: comparing the image'
  lacks out 'the report' 'printStats'
  [ $failed -eq 0 ] || cat "$out"
  # A stack limit as large as the address-space limit sizes none of the
  # job's threads: each has the stack its memory plan counts.
  hard=$(ulimit -H -s)
  if [ "$(od -An -tx1 -j4 -N1 "$agent" | tr -d ' ')" = 01 ] &&
    { [ "$hard" = unlimited ] || [ "$hard" -ge 1400000 ]; }; then
    expect_report sh -c 'ulimit -s 1400000 && ulimit -v 1500000 && exec "$@"' sh "$agent" --disk-mb 8 --writers 3
  fi
elif [ "$group" = slow ]; then
  # A slow disk and no writers: a read of one window takes seconds, and a
  # line says what still runs every few seconds all the same; the rate of
  # a slow read is not shown as zero; with no writers none are stopped.
  expect 0 out '^both images exact \(exit status 0\)$' \
    "$agent" --disk-mb 2 --disk-delay-us 1000000 --writers 0 --raw-writers 0
  has out 'the report' '^full: still reading, [0-9]+ of 256 blocks \([0-9]+%\) read, [0-9]+ s so far$' \
    '^full backup: 256 blocks \(1\.00 MiB\) read in [0-9.]+ s, [1-9][0-9.]* (B|KiB)/s; image exact$' \
    ' 1 page$'
  lacks out 'the report' 'stopping the writers'
  lacks out 'the report' ' 1 (pages|blocks|sectors|bytes)$'
  [ $failed -eq 0 ] || cat "$out"
elif [ "$group" = images ]; then
  # The two images are files of TMPDIR that never have a name: the job's
  # process holds them there while it runs, and neither a run that ends
  # nor one killed leaves anything behind. Its path holds a space.
  dir="$tmp/images dir"
  mkdir "$dir"
  left() {
    if [ -n "$(ls -A "$dir")" ]; then
      echo "FAIL: $1 left in TMPDIR: $(ls -A "$dir")"
      failed=1
    fi
  }
  expect 0 out '^both images exact \(exit status 0\)$' env TMPDIR="$dir" "$agent" --disk-mb 8 --writers 2
  left 'a run'
  # A slow disk keeps the job reading for seconds once the snapshot is
  # taken: its images are open, unnamed, in TMPDIR; killed, it leaves
  # nothing.
  # Emptied first: the job's own redirection truncates them only once its
  # process runs, and the earlier run's "snapshot taken" must not count.
  : >"$out"
  : >"$err"
  TMPDIR="$dir" "$agent" --disk-mb 2 --disk-delay-us 1000000 --writers 0 --raw-writers 0 >"$out" 2>"$err" &
  pid=$!
  waited=0
  while ! grep -q 'snapshot taken' "$out" && kill -0 "$pid" 2>/dev/null && [ $waited -lt 1500 ]; do
    sleep 0.2
    waited=$((waited + 1))
  done
  open=$(for fd in /proc/"$pid"/fd/*; do readlink "$fd"; done 2>/dev/null | grep -F "$dir/")
  if [ "$(printf '%s\n' "$open" | grep -c ' (deleted)$')" -ne 2 ]; then
    echo "FAIL: the reading job holds not two unnamed files in TMPDIR, but: ${open:-none}"
    cat "$out" "$err"
    failed=1
  fi
  left 'a job reading'
  kill -9 "$pid"
  wait "$pid" 2>/dev/null
  left 'a killed job'
  # A TMPDIR where no file can be made fails the job before any backup,
  # naming the directory and why. (Root writes in a read-only directory.)
  : >"$tmp/a file"
  mkdir "$tmp/read only" && chmod 555 "$tmp/read only"
  bad="$tmp/missing|No such file or directory
$tmp/a file|Not a directory"
  [ -w "$tmp/read only" ] || bad="$bad
$tmp/read only|Permission denied"
  while IFS='|' read -r tmpdir why; do
    env TMPDIR="$tmpdir" "$agent" --disk-mb 8 >"$out" 2>"$err"
    got=$?
    # Refused with the options (2), or failed as a test world (4).
    if { [ $got -ne 2 ] && [ $got -ne 4 ]; } || ! cat "$out" "$err" | grep -Eq "in $tmpdir( \(TMPDIR\))?: $why\$"; then
      echo "FAIL: TMPDIR='$tmpdir' -> exit $got, without the directory and '$why':"
      cat "$out" "$err"
      failed=1
    fi
    [ $got -eq 4 ] && has out "TMPDIR='$tmpdir'" '^TEST WORLD FAILED \(exit status 4\)$'
    lacks out "TMPDIR='$tmpdir'" 'backup: starting'
  done <<TABLE
$bad
TABLE
  chmod 755 "$tmp/read only"
  # Images the file-size limit does not let grow: the write that failed is
  # named, the test world failed, and no image is judged.
  expect 4 out '^TEST WORLD FAILED \(exit status 4\)$' env TMPDIR="$dir" \
    sh -c 'trap "" XFSZ; ulimit -f 2048 && exec "$0" --disk-mb 8 --writers 1 --raw-writers 0' "$agent"
  has out 'the report of an image that could not be written' \
    "^((full|incremental): )?writing the (backup's|check's reference) image to $dir: File too large\$"
  lacks out 'the report of an image that could not be written' 'image exact|IMAGE DIFFERS|IMAGES NOT EXACT|differs from'
  left 'a job whose images failed'
  [ $failed -eq 0 ] || cat "$out"
elif [ "$group" = fill ] || [ "$group" = fill_large ]; then
  # A 32-bit agent under an address-space limit, at every block size: the
  # raw writers save more blocks than the machine's cache holds before the
  # reads begin, and the backup fails through the cache at its cap (state
  # 10), never through the process's memory or a writer's. The limit is
  # the first of a few that leaves a cap below the file system's blocks.
  # The large world's cache is large enough that a kernel whose blocks
  # came from the host's allocator, not from the pool the plan sizes,
  # would run the process out of memory.
  if [ "$(od -An -tx1 -j4 -N1 "$agent" | tr -d ' ')" = 01 ]; then
    under() { lim=$1; shift; sh -c 'ulimit -v "$0" && exec "$@"' "$lim" "$@"; }
    # The large world takes a minute, a group of its own: the pool is the
    # kernel's, the same in every release, so the default release's build
    # runs it.
    worlds='16|512|240000 260000 300000 340000
16|1024|240000 260000 300000 340000
16|2048|240000 260000 300000 340000
16|4096|240000 260000 300000 340000'
    if [ "$group" = fill_large ]; then
      worlds=''
      [ "$release" = 2.6.30 ] && worlds='128|2048|540000 500000 600000'
    fi
    while IFS='|' read -r disk bs limits; do
      [ -z "$disk" ] && continue
      args="--disk-mb $disk --block-size $bs --writers 0 --raw-writers 8 --write-delay-us 0"
      cap='' blocks=''
      for lim in $limits; do
        # shellcheck disable=SC2086
        under $lim "$agent" $args --cache-blocks 0 >"$out" 2>"$err"
        cap=$(sed -n 's/.*(the machine.s memory holds up to \([0-9]*\)).*/\1/p' "$out")
        blocks=$(sed -n 's/.*file system of \([0-9]*\) blocks.*/\1/p' "$out")
        [ -n "$cap" ] && [ -n "$blocks" ] && [ "$cap" -lt "$blocks" ] && break
        cap=''
      done
      if [ -z "$cap" ]; then
        echo "FAIL: at $bs-byte blocks on $disk MiB no limit tried leaves a cache smaller than the file system"
        cat "$out" "$err"
        failed=1
        continue
      fi
      # shellcheck disable=SC2086
      expect 3 out '^full backup FAILED at copy-on-write: state 10 ' \
        under $lim env KORVEL_RAW_WRITES_FIRST=$((cap + 1)) "$agent" $args --cache-blocks 4294967295
      has out "the full cache at $bs-byte blocks on $disk MiB under ulimit -v $lim" \
        "^  the cache held $cap blocks, all that the emulated machine.s low memory \\([0-9]+ MiB\\) holds beside the rest" \
        '^BACKUP FAILED \(exit status 3\)$'
      lacks out "the full cache at $bs-byte blocks on $disk MiB" 'TEST WORLD FAILED|out of memory|writer failed'
    done <<TABLE
$worlds
TABLE
  fi
  if [ "$group" = fill ] && [ "$(od -An -tx1 -j4 -N1 "$agent" | tr -d ' ')" = 01 ]; then
    # On the smallest disk a smaller one is no change the options allow:
    # the hint of a cache the process caps does not name one. The least
    # limit it is not refused under, found in steps of 1 MB, leaves a cache
    # smaller than the disk's 256 blocks.
    lim=180000 cap=''
    while [ $lim -lt 320000 ] && [ -z "$cap" ]; do
      lim=$((lim + 1000))
      under $lim "$agent" --disk-mb 2 --cache-blocks 0 >"$out" 2>"$err"
      cap=$(sed -n 's/.*(the machine.s memory holds up to \([0-9]*\)).*/\1/p' "$out")
    done
    [ -n "$cap" ] && [ "$cap" -ge 256 ] && cap=''
    if [ -n "$cap" ]; then
      expect 3 out '^full backup FAILED at copy-on-write: state 10 ' \
        under $lim env KORVEL_RAW_WRITES_FIRST=$((cap + 1)) "$agent" --disk-mb 2 --cache-blocks 4294967295
      has out 'the full cache on the smallest disk' "^  the cache held $cap blocks, all that "
      lacks out 'the full cache on the smallest disk' 'smaller --disk-mb'
    else
      echo "FAIL: no limit tried leaves the smallest disk a cache smaller than its 256 blocks"
      failed=1
    fi
    [ $failed -eq 0 ] || cat "$out"
  fi
elif [ "$group" = hold ]; then
  # The test world's hold on the reads ends for every number of blocks it
  # accepts, up to the top of the range it names when it refuses one: the
  # file system's blocks. Before its reads each backup has saved the old
  # content of as many blocks, many raw writers or one. In the last row
  # writers through the file system run beside them at full speed and the
  # images are still exact; a flusher left unheld around the snapshot
  # spoils about one run in a hundred, too seldom for this row to catch.
  expect 2 err '^korvel-backup: KORVEL_RAW_WRITES_FIRST=.x. is not a whole number of blocks in 0\.\.[0-9]+$' \
    env KORVEL_RAW_WRITES_FIRST=x "$agent" --disk-mb 2
  top2=$(sed -n 's/.* in 0\.\.\([0-9]*\)$/\1/p' "$err")
  expect 2 err '^korvel-backup: KORVEL_RAW_WRITES_FIRST=.x. is not a whole number of blocks in 0\.\.[0-9]+$' \
    env KORVEL_RAW_WRITES_FIRST=x "$agent" --disk-mb 2 --block-size 512
  top512=$(sed -n 's/.* in 0\.\.\([0-9]*\)$/\1/p' "$err")
  while IFS='|' read -r value args; do
    [ -z "$value" ] && continue
    # shellcheck disable=SC2086
    expect 0 out '^both images exact \(exit status 0\)$' env KORVEL_RAW_WRITES_FIRST="$value" "$agent" $args
    has out "KORVEL_RAW_WRITES_FIRST=$value $args" \
      "^full: the raw writers wrote $value blocks since the snapshot; the reads begin\$" \
      "^incremental: the raw writers wrote $value blocks since the snapshot; the reads begin\$"
    if [ "$value" = "$top2" ] || [ "$value" = "$top512" ]; then
      has out "KORVEL_RAW_WRITES_FIRST=$value $args" "^    old contents saved +$value blocks\$"
    fi
    [ $failed -eq 0 ] || cat "$out"
  done <<TABLE
${top2:-256}|--disk-mb 2 --writers 0 --write-delay-us 0
200|--disk-mb 2 --writers 0 --write-delay-us 0
${top512:-2048}|--disk-mb 2 --block-size 512 --writers 4 --raw-writers 8 --write-delay-us 0
TABLE
  # A hold that lasts says how far the raw writers have come.
  expect 0 out '^both images exact \(exit status 0\)$' env KORVEL_RAW_WRITES_FIRST=40 "$agent" --disk-mb 2 \
    --writers 0 --raw-writers 1 --write-delay-us 100000
  has out 'the run of a slow raw writer' \
    '^full: still holding the reads until the raw writers have written 40 blocks since the snapshot \(KORVEL_RAW_WRITES_FIRST\): [0-9]+ of 40 written, [0-9]+ s so far$'
  [ $failed -eq 0 ] || cat "$out"
elif [ "$group" = script ]; then
  # A fresh build directory: --help and bad options are answered by the
  # option checker alone, built there first; neither the driver nor the
  # agent is built for them. Its path holds a space, as a user's may.
  fresh="$tmp/fresh root"
  expect 0 out '^usage: scripts/backup\.sh \[options\]$' env KORVEL_BUILD_ROOT="$fresh" bash "$backup_sh" --help
  has err 'the first run' '^backup\.sh: configuring the build of 2\.6\.30 in ' '^backup\.sh: building the option checker in ' \
    '^\[[0-9]+/[0-9]+\] '
  has out 'the usage' "^  --release 2\.6\.N .*\[2\.6\.30\]$" 'build/<release>-i386' \
    '[$]KORVEL_BUILD_ROOT/<release>-i386 when KORVEL_BUILD_ROOT is set'
  # Standard output is the usage alone: what the script does and the
  # build's progress go to standard error.
  lacks out 'the usage' '^backup\.sh:|^\[[0-9]+/'
  while IFS='|' read -r args pattern; do
    [ -z "$args" ] && continue
    # shellcheck disable=SC2086
    expect 2 err "$pattern" env KORVEL_BUILD_ROOT="$fresh" bash "$backup_sh" $args
    has err "the usage error" "^Try 'scripts/backup\.sh --help'\.$"
  done <<'TABLE'
--disk-mb 8 --release|^backup\.sh: option --release needs a value \(2\.6\.12\.\.2\.6\.30\)
--writers 1 --release 2.6.40|^backup\.sh: --release '2\.6\.40' is not a supported release \(2\.6\.12\.\.2\.6\.30\)
--release=2.6.9|^backup\.sh: --release '2\.6\.9' is not a supported release
--release 2.6.20 --disk-mb 1|^backup\.sh: --disk-mb: '1' is not a whole number in 2\.\.1024
--bogus|^backup\.sh: unknown option '--bogus'
TABLE
  expect 2 err "^backup\.sh: KORVEL_HIGHMEM_MB='x' is not a whole number of MiB in 0\.\.512$" \
    env KORVEL_BUILD_ROOT="$fresh" KORVEL_HIGHMEM_MB=x bash "$backup_sh" --disk-mb 8
  built=$(cd "$fresh" && find . -name korvel-backup -o -name korvel.ko -o -name '2.6.20-i386')
  if [ -n "$built" ]; then
    echo "FAIL: --help and bad options built more than the option checker: $built"
    failed=1
  fi
  # A build root that cannot be written is named in one line, with what it
  # must be, before CMake is run: for --help as for a run. A read-only
  # build directory, here one built before, is one only for a user other
  # than root.
  : >"$tmp/a file"
  mkdir -p "$tmp/read only/2.6.30-i386" && chmod 555 "$tmp/read only/2.6.30-i386" "$tmp/read only"
  roots="$tmp/a file|--help
$tmp/a file/under it|--help
$tmp/a file|--disk-mb 8"
  [ -w "$tmp/read only/2.6.30-i386" ] || roots="$roots
$tmp/read only|--help"
  while IFS='|' read -r root args; do
    # shellcheck disable=SC2086
    expect 4 err "^backup\.sh: cannot write $root/2\.6\.30-i386: KORVEL_BUILD_ROOT='$root' must be a directory that can be written \(or created\)$" \
      env KORVEL_BUILD_ROOT="$root" bash "$backup_sh" $args
    if [ "$(wc -l <"$err")" -ne 1 ] || [ -s "$out" ]; then
      echo "FAIL: KORVEL_BUILD_ROOT='$root' $args: more than the one line on what is wrong:"
      cat "$out" "$err"
      failed=1
    fi
  done <<TABLE
$roots
TABLE
  chmod 755 "$tmp/read only"
  # The last --release counts: the script runs the agent of that release
  # with every option. Build directories that stand in for the real ones
  # hold this build's agent and checker; they are up to date.
  stub="$tmp/stub root"
  for d in "$stub/2.6.30-i386" "$stub/$release-i386"; do
    mkdir -p "$d"
    ln -sf "$agent" "$d/korvel-backup"
    ln -sf "$checker" "$d/korvel-backup-check"
    printf 'build korvel-backup: phony\nbuild korvel-backup-check: phony\n' >"$d/build.ninja"
  done
  expect 0 out "^korvel on $release: disk of 8 MiB, .* 1 \+ 0 writers$" env KORVEL_BUILD_ROOT="$stub" \
    bash "$backup_sh" --release "$other" --disk-mb 8 --writers 1 --raw-writers 0 --release "$release"
  has out 'the run' '^both images exact \(exit status 0\)$'
  # Standard output is the job's alone, and nothing was built.
  lacks out 'the run' '^backup\.sh:|^\[[0-9]+/'
  lacks err 'the run' 'building'
  [ $failed -eq 0 ] || cat "$out"
  # Under an address-space limit the script's checker and the agent plan
  # from one budget: the largest disk the refusal names runs through the
  # script to its report, and one more is refused by the checker.
  if [ "$(od -An -tx1 -j4 -N1 "$agent" | tr -d ' ')" = 01 ]; then
    limited() { sh -c 'ulimit -v 430000 && exec "$@"' sh env KORVEL_BUILD_ROOT="$stub" bash "$backup_sh" \
      --release "$release" --writers 1 --raw-writers 1 "$@"; }
    expect 2 err '^backup\.sh: the emulated machine needs .* a disk of 1024 MiB .*; --disk-mb [0-9]+ or less fits$' \
      limited --disk-mb 1024
    fits=$(sed -n 's/.*; --disk-mb \([0-9]*\) or less fits$/\1/p' "$err")
    if [ -n "$fits" ]; then
      expect 2 err "^backup\\.sh: the emulated machine needs .* a disk of $((fits + 1)) MiB .*; --disk-mb $fits or less fits\$" \
        limited --disk-mb $((fits + 1))
      expect_report limited --disk-mb "$fits"
    fi
  fi
fi
exit $failed
