#!/bin/sh
# The main job as a user meets it: bad options and the usage text, a
# failed backup, and an exact run's report.
# Usage: main_job.sh options|failure|exact AGENT BACKUP_SH RELEASE
set -u
group=$1 agent=$2 backup_sh=$3 release=$4
other=2.6.12
[ "$release" = 2.6.12 ] && other=2.6.30
failed=0
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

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

if [ "$group" = options ]; then
  # Every bad value names its option and range, on standard error, exit 2.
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
--release 2.6.31|--release 2\.6\.31 is not a supported release \(2\.6\.12\.\.2\.6\.30\)
--release 2.6.11|--release 2\.6\.11 is not a supported release
--release 2.6.012|--release 2\.6\.012 is not a supported release
--bogus|unknown option '--bogus'
--writers 2 -x|unknown option '-x'
stray|unexpected argument 'stray'
TABLE
  expect 2 err "built for $release; scripts/backup.sh --release $other" "$agent" --release "$other"
  # The usage on standard output with every option, its default and the
  # exit statuses; in any position.
  expect 0 out '--disk-mb N .*2\.\.1024 \[64\]' "$agent" --help
  expect 0 out "--release 2\.6\.N .*\[$release\]" "$agent" --writers 1 --help
  expect 0 out '--cache-blocks N .*\[65536\]' "$agent" -h
  expect 0 out '^  3  a backup failed' "$agent" --help
  if [ -s "$err" ]; then
    echo "FAIL: --help wrote to standard error: $(cat "$err")"
    failed=1
  fi
  # The script checks --release wherever it stands, before building.
  expect 2 err '^backup\.sh: option --release needs a value' bash "$backup_sh" --disk-mb 8 --release
  expect 2 err '^backup\.sh: --release 2\.6\.40 is not a supported release \(2\.6\.12\.\.2\.6\.30\)' bash "$backup_sh" --writers 1 --release 2.6.40
  expect 2 err '^backup\.sh: --release 2\.6\.9 is not a supported release' bash "$backup_sh" --release=2.6.9
elif [ "$group" = failure ]; then
  # No copy-on-write cache at all: the first write after the snapshot
  # fails the backup. It is a failure, put down to the step that failed,
  # with the driver's error lines, and no image is judged.
  expect 3 out 'full backup FAILED at copy-on-write: state 10 \(the copy-on-write cache is full' \
    "$agent" --disk-mb 8 --cache-blocks 0
  for want in '<3>getCacheBlock: configured max cache memory reached \(0 blocks\)' \
    '^BACKUP FAILED \(exit status 3\)' \
    '^full backup: driver statistics$' '^    limit +0 blocks$' '^    state at close +10 \(the copy-on-write'; do
    grep -Eq -e "$want" "$out" || { echo "FAIL: failed backup's output lacks /$want/"; failed=1; }
  done
  # The state may already show it after the snapshot; else the command
  # that next met the failed backup is named with its refusal.
  if grep -q 'after that' "$out" && ! grep -Eq 'after that, .* was refused: status 2 \(invalid request' "$out"; then
    echo "FAIL: the refused command is not named with its status"
    failed=1
  fi
  if grep -q 'IMAGES NOT EXACT\|image exact' "$out"; then
    echo "FAIL: a failed backup had its image judged"
    failed=1
  fi
  [ $failed -eq 0 ] || cat "$out"
elif [ "$group" = exact ]; then
  # Both images exact on a small disk, each backup summed up, its
  # statistics labelled, and nothing left unsaid after the last read.
  expect 0 out '^both images exact \(exit status 0\)$' "$agent" --disk-mb 8 --writers 3
  for want in '^full backup: 1792 blocks \(7\.0 MiB\) read in [0-9.]+ s, [0-9.]+ MiB/s; image exact$' \
    '^incremental backup: [0-9]+ blocks .* read, changed blocks only in [0-9.]+ s, [0-9.]+ MiB/s; image exact$' \
    '^full backup: file system frozen [0-9.]+ s by the driver.s count; of that, the check.s capture of the device took [0-9.]+ s$' \
    '^incremental backup: file system frozen' '^  snapshot taken [0-9.]+ s after the open' \
    '^incremental backup: driver statistics$' '^  copy-on-write cache$' '^    time frozen +[0-9.]+ s$' \
    '^    partition size +7168 KiB$' '^incremental: all blocks read; closing the backup' \
    '^incremental: comparing the image'; do
    grep -Eq -e "$want" "$out" || { echo "FAIL: the report lacks /$want/"; failed=1; }
  done
  if grep -q 'printStats' "$out"; then
    echo "FAIL: raw statistics lines in the report"
    failed=1
  fi
  [ $failed -eq 0 ] || cat "$out"
fi
exit $failed
