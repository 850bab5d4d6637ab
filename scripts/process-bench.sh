#!/bin/sh
# The whole-process part of make bench: radoz-ode -l against its floor,
# each started afresh for every run, with the device simulator serving the
# daemon's socket (bench/process_bench.cc measures and judges).
#
# Usage: sh scripts/process-bench.sh BUILD_DIR
#
# It runs in a private namespace (scripts/namespace.sh) with a temporary
# directory over /run, and in a PID namespace of its own, so that an
# interruption leaves no simulator behind; nothing outside changes. Where
# no such namespace can be made (another system than Linux, no root and no
# unprivileged user namespaces) it says why and that it is skipped, and
# ends with status 0: the rest of make bench stands on its own.

set -u
# shellcheck source=scripts/namespace.sh
. "$(dirname "$0")/namespace.sh"

# The first argument by which the script, entering the namespaces, runs
# itself inside them; no build directory is called that.
inside_stage=--process-bench-stage-inside-the-namespaces

outside()
{
	# The checks end the shell that fails them, here a subshell, with 2
	# for a wrong usage and 1 for a system that does not serve; once they
	# pass, they are made again to keep what they set.
	(ns_check_build process-bench "${1:-}" &&
	    ns_choose_entry --pid --fork --kill-child)
	case $? in
	0) ;;
	2) exit 2 ;;
	*)
		echo "process-bench: the whole-process benchmark is skipped;" \
		     "the rest of make bench stands" >&2
		exit 0
		;;
	esac
	ns_check_build process-bench "$1"
	ns_choose_entry --pid --fork --kill-child
	for program in "$build/bench/process_bench" "$build/bench/listing_floor"; do
		if [ ! -x "$program" ]; then
			echo "process-bench: $program is missing; build with -DQELMC_BENCH=ON" >&2
			exit 1
		fi
	done

	work=$(mktemp -d "${TMPDIR:-/tmp}/radoz-ode-bench.XXXXXX") || exit 1
	# Every mount under $work is in the namespace, gone with its last
	# process, so removing the directory afterwards is safe.
	trap 'rm -rf "$work"' EXIT
	trap 'exit 130' INT TERM
	script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
	$enter sh "$script" "$inside_stage" "$build" "$work"
	exit $?
}

inside()
{
	build=$1 work=$2
	ns_private_run "$work" || { echo "process-bench: cannot mount over /run" >&2; exit 1; }
	# Not exec'd: the PID namespace's first process ignores the signals it
	# has no handler for, and ^C must end the benchmark.
	"$build/bench/process_bench" "$build/duzed-sim/duzed-sim" \
	    "$build/cli/radoz-ode" "$build/bench/listing_floor" "$work"
}

if [ "${1:-}" = "$inside_stage" ]; then
	shift
	inside "$@"
else
	outside "$@"
fi
