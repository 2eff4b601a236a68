#!/bin/sh
# Checks a linked module the way the kernel's loader would resolve it: every
# symbol it leaves undefined must be one the kernel exports. The exports are
# what the kernel's shared library defines, plus the string and formatting
# helpers the kernel exports but lends from the host's C library here
# (listed in host.exports beside this script). A sanitizer build passes the
# prefixes of its runtime's symbols, which only those builds may use.
# With -r a module that fails is removed, so the next build links it again.
# Usage: modpost.sh [-r] <module.ko> <kernel library> [allowed symbol prefix...]
remove=0
if [ "$1" = -r ]; then
	remove=1
	shift
fi
module=$1
kernel=$2
shift 2
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

nm -D --defined-only "$kernel" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' >"$work/exports"
grep -v '^#' "$here/host.exports" | awk 'NF' >>"$work/exports"
sort -u -o "$work/exports" "$work/exports"
nm -u "$module" | awk '{ sub(/@.*/, "", $2); print $2 }' | sort -u >"$work/undefined"

failed=0
for sym in $(comm -23 "$work/undefined" "$work/exports"); do
	allowed=0
	for prefix in "$@"; do
		case $sym in "$prefix"*) allowed=1 ;; esac
	done
	if [ $allowed = 0 ]; then
		echo "ERROR: \"$sym\" [$(basename "$module")] undefined!" >&2
		failed=1
	fi
done
if [ $failed = 1 ] && [ $remove = 1 ]; then
	rm -f "$module"
fi
exit $failed
