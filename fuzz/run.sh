#!/bin/sh
# Runs one fuzz target for a while: run.sh BUILD_DIR TARGET SECONDS
# New inputs go to a scratch corpus in the build directory, never into the
# checked-in seeds; findings (crash-*, leak-*, timeout-*) go to
# BUILD_DIR/fuzz/findings/. Fails when libFuzzer reports one.
set -eu
build=$1 name=$2 seconds=$3
src=$(cd "$(dirname "$0")" && pwd)
work="$build/fuzz/work/$name"
findings="$build/fuzz/findings"
log="$build/fuzz/logs/$name.log"
mkdir -p "$work" "$findings" "$(dirname "$log")"

# -close_fd_mask=2 silences the library's warnings about odd lines;
# libFuzzer and the sanitizers keep their own copy of stderr.
if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=25 \
	-close_fd_mask=2 -print_final_stats=1 -dict="$src/protocol.dict" \
	-artifact_prefix="$findings/$name-" "$work" "$src/corpus/$name" >"$log" 2>&1
then
	printf '%-9s ' "$name"
	grep -E '^#[0-9]+' "$log" | tail -n 1
	grep -E 'stat::average_exec_per_sec' "$log" || true
	exit 0
fi
echo "fuzz_$name failed; the end of $log:" >&2
tail -n 60 "$log" >&2
ls "$findings"/"$name"-* 2>/dev/null >&2 || true
exit 1
