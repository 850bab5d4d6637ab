#!/bin/sh
# The whole-process benchmark where no namespace can be made, here for want
# of unshare: it says why and that it is skipped, and ends with status 0, so
# that make bench goes on; a wrong usage still fails. Nothing is measured:
# the programs it would run are empty files.
# Usage: process_bench_test.sh PROCESS-BENCH-SH
set -u
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail()
{
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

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
[ "$status" = 0 ] || fail "status $status where no namespace can be made, not 0"
[ "$(tail -n 1 "$work/out")" = "$skipped" ] ||
    fail "the last line is not: $skipped"
[ "$(wc -l <"$work/out")" -eq 2 ] ||
    fail "not one line of reason before it"

status=0
sh "$script" >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "status $status without a build directory, not 2"

if [ "$failures" -gt 0 ]; then
	echo "what it wrote where no namespace can be made:" >&2
	cat "$work/out" >&2
	exit 1
fi
