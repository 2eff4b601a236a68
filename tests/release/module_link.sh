#!/bin/sh
# Runs modpost on a module that needs a symbol no kernel exports: the check
# must fail and name that symbol.
# Usage: module_link.sh <modpost.sh> <module.ko> <kernel library> <symbol> [allowed prefix...]
modpost=$1
module=$2
kernel=$3
symbol=$4
shift 4
if out=$(sh "$modpost" "$module" "$kernel" "$@" 2>&1); then
	echo "modpost accepted $module, which needs $symbol"
	exit 1
fi
echo "$out"
case $out in
*"\"$symbol\""*) exit 0 ;;
esac
echo "modpost refused $module without naming $symbol"
exit 1
