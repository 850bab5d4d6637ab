#!/bin/sh
# The whole-process benchmark where no namespace can be made, here for want
# of unshare: it gives the reason, says that it is skipped and ends with
# status 0, so that make bench goes on; a wrong usage still fails. Nothing
# is measured: the programs it would run are empty files.
# Usage: process_bench_test.sh PROCESS-BENCH-SH
set -u
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/build/cli" "$work/build/duzed-sim" "$work/bin"
for program in cli/radoz-ode duzed-sim/duzed-sim; do
	: >"$work/build/$program" && chmod +x "$work/build/$program"
done
# Only the commands the script needs before it enters a namespace.
for command in sh dirname uname; do
	ln -s "$(command -v "$command")" "$work/bin/$command"
done

status=0
PATH=$work/bin sh "$script" "$work/build" >"$work/out" 2>&1 || status=$?
skipped="process-bench: the whole-process benchmark is skipped; the rest of make bench stands"
if [ "$status" != 0 ] || [ "$(wc -l <"$work/out")" -ne 2 ] ||
    [ "$(tail -n 1 "$work/out")" != "$skipped" ]; then
	echo "FAIL: where no namespace can be made, status $status (not 0)," \
	     "and not a reason and then: $skipped" >&2
	cat "$work/out" >&2
	exit 1
fi

status=0
sh "$script" >/dev/null 2>&1 || status=$?
if [ "$status" != 2 ]; then
	echo "FAIL: status $status without a build directory, not 2" >&2
	exit 1
fi
