#!/bin/sh
# What each make target does. The Makefile only hands its variables over, so
# that GNU make and BSD make (FreeBSD's own make) run the same steps.
#
# Usage: sh scripts/make.sh TARGET, with the settings in the environment:
#   BUILD              build directory of all, test and demo (build)
#   BUILD_TYPE         CMake build type; when empty, Debug (install: Release)
#   CMAKE_FLAGS        more -D settings for CMake
#   CI                 "true" turns compiler warnings into errors
#   JOBS               parallel jobs (the number of processors)
#   TEST_PREFIX        a command that ctest runs under
#   FUZZ_SECONDS, FUZZ_JOBS   how long each fuzz target runs, how many at once
#   PREFIX, DESTDIR    where `install` puts the files
#   CMD, SCENARIO      for `try`: commands to run instead of a shell, and a
#                      scenario file for the simulator
#   GTEST_SOURCE       the GoogleTest sources `libcxx` builds from
#   TEST_USER          the ordinary user `usertest` runs the suite as (made
#                      for the run, and removed after it, when missing)
#
# Every target configures its build directory anew, so settings given to
# make take effect on a directory that already exists; CMake keeps what has
# not changed, so this costs about a second. `install` builds in a directory
# of its own (build-install), without tests, benchmarks or fuzz targets, so
# that `make`, `make test` and `make install` never rebuild each other's
# work.
set -eu
cd "$(dirname "$0")/.."

: "${BUILD:=build}"
: "${BUILD_TYPE:=}"
: "${CMAKE_FLAGS:=}"
: "${CI:=}"
: "${TEST_PREFIX:=}"
: "${FUZZ_SECONDS:=600}"
: "${FUZZ_JOBS:=2}"
: "${PREFIX:=/usr/local}"
: "${DESTDIR:=}"
: "${CMD:=}"
: "${SCENARIO:=}"
: "${GTEST_SOURCE:=/usr/src/googletest}"
: "${TEST_USER:=radoz-ode-test}"

processors()
{
	getconf _NPROCESSORS_ONLN 2>/dev/null ||
	    sysctl -n hw.ncpu 2>/dev/null || echo 2
}
: "${JOBS:=$(processors)}"

if [ "$CI" = true ]; then
	werror=ON
else
	werror=OFF
fi

deps()
{
	sh scripts/install-deps.sh "$target"
}

# configure DIR BUILD_TYPE COMPILER-FAMILY [-D...]
# The compiler is chosen through CC and CXX, which CMake reads only when it
# first configures a directory: naming it again on a configured directory
# would make CMake throw the whole cache away. CMake's own output is shown
# when it fails, and kept in DIR/configure.log.
configure()
{
	dir=$1 type=$2 family=$3
	shift 3
	mkdir -p "$dir"
	# shellcheck disable=SC2086
	if ! (
		if [ "$family" = clang ]; then
			CC=clang CXX=clang++
			export CC CXX
		fi
		cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
		    -DQELMC_WERROR="$werror" $CMAKE_FLAGS "$@"
	) >"$dir/configure.log" 2>&1; then
		cat "$dir/configure.log" >&2
		exit 1
	fi
}

build()
{
	configure "$@"
	cmake --build "$1" -j "$JOBS"
}

# quietly LOG COMMAND [ARG...]: runs the command with its output kept in
# LOG, shown only when it fails. On a terminal, the build's progress,
# ninja's "[done/total] step" lines, shows meanwhile on one line that each
# overwrites, cleared at the end.
quietly()
{
	log=$1
	shift
	if [ -t 1 ] && [ "${TERM:-}" != dumb ]; then
		# The terminal stays reachable on descriptor 9, and the
		# command's status comes out on 3; the command gets neither.
		{
			columns=$(stty size <&9 2>/dev/null | cut -d ' ' -f 2)
			status=$( { {
				status=0
				NINJA_STATUS='[%f/%t] ' "$@" 2>&1 3>&- 9>&- ||
				    status=$?
				echo "$status" >&3
			} | progress_line "$log" "$columns" >&9; } 3>&1 )
		} 9>&1
	else
		status=0
		"$@" >"$log" 2>&1 || status=$?
	fi
	if [ "$status" != 0 ]; then
		cat "$log" >&2
		exit 1
	fi
}

# progress_line LOG COLUMNS: copies what it reads to LOG and shows each of
# ninja's status lines on the terminal, its standard output, over the one
# before, cut to the terminal's width, COLUMNS, so that it never wraps.
progress_line()
{
	columns=$2
	case $columns in
	'' | 0 | *[!0-9]*) columns=80 ;;
	esac
	awk -v file="$1" -v width="$columns" '
	{ print > file }
	/^\[[0-9]+\/[0-9]+\] / {
		printf "\r%s\033[K", substr($0, 1, width - 1)
		fflush()
	}
	END {
		printf "\r\033[K"
		close(file)
	}'
}

# build_quietly DIR ...: as build, but its output shows only on failure.
build_quietly()
{
	configure "$@"
	quietly "$1/build.log" cmake --build "$1" -j "$JOBS"
}

# report_skipped LOG: one line that counts the tests that skipped themselves
# and gives their reasons, each the line after GoogleTest's "FILE:LINE:
# Skipped" in ctest's log of the run, or the rest of a script's "skipped:
# REASON" line. Nothing when none was skipped.
report_skipped()
{
	[ -f "$1" ] || return 0
	awk -v run="make $target" '
	function skipped(reason) {
		if (!(reason in count))
			reasons[++kinds] = reason
		count[reason]++
		total++
	}
	reason_next {
		reason_next = 0
		if ($0 ~ /^\[  SKIPPED \]/)
			skipped("no reason given")
		else
			skipped($0)
	}
	/:[0-9]+: Skipped$/ { reason_next = 1 }
	/^skipped: / { skipped(substr($0, 10)) }
	END {
		if (total == 0)
			exit
		line = run ": " total (total == 1 ? " test" : " tests") " skipped: "
		for (i = 1; i <= kinds; i++) {
			if (kinds > 1)
				line = line (i > 1 ? "; " : "") count[reasons[i]] ": "
			line = line reasons[i]
		}
		print line
	}' "$1"
}

# The tests fail by themselves once nothing makes progress; ctest's limit
# only ends a test that hangs outright.
run_tests()
{
	dir=$1
	shift
	log=$dir/Testing/Temporary/LastTest.log
	rm -f "$log"
	status=0
	(cd "$dir" && $TEST_PREFIX ctest --output-on-failure -j "$JOBS" \
	    --timeout 1800 "$@") || status=$?
	report_skipped "$log"
	return "$status"
}

# ThreadSanitizer supports fewer address layouts than some kernels pick;
# where setarch can turn randomization off, the suite runs without it.
without_aslr()
{
	if command -v setarch >/dev/null 2>&1 &&
	    setarch "$(uname -m)" -R true 2>/dev/null; then
		echo "setarch $(uname -m) -R"
	fi
}

fuzz_targets="reader process fetch greeting reconnect hooks"

sha256()
{
	if command -v sha256sum >/dev/null 2>&1; then
		sha256sum "$1" | cut -d ' ' -f 1
	else
		command sha256 -q "$1"
	fi
}

# The source archive radoz-ode-VERSION.tar.gz of the committed tree, less
# the port, and the port's distinfo for it. The archive is made from the
# last commit that changed anything outside the port, and carries that
# commit's time, so committing the new distinfo leaves the archive it
# describes as it was.
dist()
{
	version=$(sed -n 's/^project(radoz-ode VERSION \([0-9.]*\).*/\1/p' \
	    CMakeLists.txt)
	[ -n "$version" ] || {
		echo "make.sh: no project(radoz-ode VERSION ...) in CMakeLists.txt" >&2
		exit 1
	}
	name=radoz-ode-$version archive=radoz-ode-$version.tar.gz
	commit=$(git log -1 --format=%H HEAD -- . ':(exclude)port')
	changes_entry "$commit" "$version"
	git archive --format=tar --prefix="$name/" "$commit" -- . \
	    ':(exclude)port' | gzip -n -9 >"$archive"
	cat >port/distinfo <<-EOF
	TIMESTAMP = $(git log -1 --format=%ct "$commit")
	SHA256 ($archive) = $(sha256 "$archive")
	SIZE ($archive) = $(wc -c <"$archive" | tr -d ' ')
	EOF
	echo "make dist: $archive and port/distinfo"
}

# changes_entry COMMIT VERSION: stops unless CHANGES, as the commit has it,
# has an entry for the version: a line that begins with the version and
# ends there or at a blank ("1.0.0 (2026-12-13)").
changes_entry()
{
	pattern="^$(printf '%s' "$2" | sed 's/\./\\./g')( |\$)"
	git show "$1:CHANGES" 2>/dev/null | grep -Eq "$pattern" || {
		echo "make dist: CHANGES has no entry for $2; write one (the" \
		    "Unreleased entry, renamed) and commit it" >&2
		exit 1
	}
}

# abi baseline|check: the shared library alone, built with debug
# information whatever the build type says, in a directory of its own;
# scripts/abi.sh writes the baseline from it or compares it.
abi()
{
	configure build-abi "${BUILD_TYPE:-Release}" default -DQELMC_TESTS=OFF \
	    -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g
	quietly build-abi/build.log \
	    cmake --build build-abi -j "$JOBS" --target qelmc_shared
	sh scripts/abi.sh "$1" build-abi/lib/libqelmc.so
}

# The suite as the ordinary user TEST_USER, so that a run as root also takes
# the path the end-to-end tests take without root: a mount namespace inside
# a user namespace. A user made for the run is removed afterwards with its
# home directory; one that was there stays. The suite runs in a clone of the
# committed tree, given to the user and removed afterwards. The clone copies
# the objects: a local clone hard-links them, and giving it to the user
# would give the user the source repository's files too. Of the settings,
# only CI and JOBS reach the inner run (an absolute BUILD would point it at
# root's build directory). The inner run has a PID namespace of its own, so
# that on INT or TERM all of it ends before the clean-up; the traps for
# them are needed, as dash runs no EXIT trap when a signal ends it.
#
# USERTEST_COMMAND, set only by the tests of this set-up
# (tests/scripts/usertest_test.sh): a command that runs instead of
# `make test` in the clone, as the user and with its environment.
as_ordinary_user()
{
	if [ "$(id -u)" != 0 ] || ! command -v runuser >/dev/null 2>&1; then
		echo "make usertest: run it as root on Linux; as an ordinary" \
		    "user, make test takes the same path" >&2
		exit 2
	fi
	made_user=no work="" inner=""
	trap usertest_clean_up EXIT
	trap 'exit 130' INT
	trap 'exit 143' TERM
	if ! id "$TEST_USER" >/dev/null 2>&1; then
		# Said before it is done, so that an interruption meanwhile
		# still removes it.
		made_user=yes
		useradd --create-home --shell /bin/sh "$TEST_USER"
	fi
	home=$(getent passwd "$TEST_USER" | cut -d: -f6)
	work=$(mktemp -d)
	git clone -q --no-hardlinks . "$work/src"
	chown -R "$TEST_USER" "$work"
	# In the background, so that a signal reaches the traps at once;
	# env gives the inner run back the INT and QUIT that sh takes from
	# background commands.
	# shellcheck disable=SC2016 # the inner sh expands them
	unshare --pid --fork --kill-child --mount-proc \
	    runuser -u "$TEST_USER" -- \
	    env -i --default-signal=INT,QUIT \
	    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
	    HOME="$home" USER="$TEST_USER" LOGNAME="$TEST_USER" \
	    CI="$CI" JOBS="$JOBS" \
	    sh -c 'cd "$1" && eval "$2"' sh "$work/src" \
	    "${USERTEST_COMMAND:-make test}" &
	inner=$!
	status=0
	wait "$inner" || status=$?
	inner=""
	return "$status"
}

# Ends the inner run if it still goes on, and removes the clone and the
# user that as_ordinary_user made; the exit status stays.
usertest_clean_up()
{
	status=$?
	trap '' INT TERM
	if [ -n "$inner" ]; then
		# unshare holds INT and TERM back; its child is the PID
		# namespace's first process, whose end ends every other, and
		# unshare returns once they are all gone.
		first=$(cut -d ' ' -f 1 \
		    "/proc/$inner/task/$inner/children" 2>/dev/null) || first=""
		kill -KILL "${first:-$inner}" 2>/dev/null || :
		wait "$inner" || :
	fi
	[ -z "$work" ] || rm -rf "$work"
	if [ "$made_user" = yes ] && id "$TEST_USER" >/dev/null 2>&1; then
		# userdel talks of the mail spool that it does not find.
		if ! said=$(userdel -r "$TEST_USER" 2>&1); then
			echo "$said" >&2
			echo "make usertest: cannot remove the user $TEST_USER" >&2
			status=1
		fi
	fi
	exit "$status"
}

target=${1:-all}
case $target in
deps)
	deps
	;;
all)
	deps
	build "$BUILD" "${BUILD_TYPE:-Debug}" default
	;;
test)
	deps
	build "$BUILD" "${BUILD_TYPE:-Debug}" default
	run_tests "$BUILD"
	;;
sanitize)
	# The suite built with clang++, AddressSanitizer and
	# UndefinedBehaviorSanitizer.
	deps
	build build-asan "${BUILD_TYPE:-Debug}" clang -DQELMC_SANITIZE=ON
	run_tests build-asan
	;;
libcxx)
	# The suite built with clang++ and LLVM's libc++, FreeBSD's compiler
	# and C++ library; GoogleTest is built from its sources for libc++.
	deps
	build build-libcxx "${BUILD_TYPE:-Debug}" clang -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
	    -DQELMC_GTEST_SOURCE="$GTEST_SOURCE"
	run_tests build-libcxx
	;;
syntax)
	# Every source, fuzz targets and benchmarks too, compiled without
	# generating code: once against libc++ (the GoogleTest and benchmark
	# libraries here are built for libstdc++, so nothing is linked), once
	# with the macros that say Linux undefined, which reaches the
	# branches kept for other systems (libc++'s headers refuse that).
	deps
	# The fuzz build leaves the install tests out, hence two directories.
	configure build-syntax Debug clang -DQELMC_BENCH=ON
	configure build-syntax-fuzz Debug clang -DQELMC_FUZZ=ON -DQELMC_TESTS=OFF
	JOBS=$JOBS sh scripts/syntax-check.sh "" -stdlib=libc++ \
	    build-syntax build-syntax-fuzz
	JOBS=$JOBS sh scripts/syntax-check.sh \
	    "-U__linux__ -U__linux -Ulinux -U__gnu_linux__" "" \
	    build-syntax build-syntax-fuzz
	;;
tsan)
	# The suite built with clang++ and ThreadSanitizer; the end-to-end
	# tests run the instrumented tool, so a race in its threads fails them.
	deps
	build build-tsan "${BUILD_TYPE:-Debug}" clang -DQELMC_SANITIZE_THREAD=ON
	TEST_PREFIX="$TEST_PREFIX $(without_aslr)" run_tests build-tsan
	;;
fuzz)
	# Each libFuzzer target for FUZZ_SECONDS, FUZZ_JOBS at a time; any
	# finding fails the run, and its input lands in build-fuzz/fuzz/findings/.
	deps
	configure build-fuzz RelWithDebInfo clang -DQELMC_FUZZ=ON -DQELMC_TESTS=OFF
	cmake --build build-fuzz --target qelmc_fuzzers -j "$JOBS"
	# shellcheck disable=SC2086
	printf '%s\n' $fuzz_targets |
	    xargs -P "$FUZZ_JOBS" -I % sh fuzz/run.sh build-fuzz % "$FUZZ_SECONDS"
	;;
bench)
	deps
	build build-release Release default -DQELMC_BENCH=ON -DQELMC_TESTS=OFF
	build-release/bench/qelmc_bench
	# The tool and its floor as whole processes, against the simulator in
	# a private namespace; skipped, with the reason, where none can be made.
	sh scripts/process-bench.sh build-release
	;;
demo)
	deps
	echo "demo: building in $BUILD/ (its output shows only if it fails)"
	build_quietly "$BUILD" "${BUILD_TYPE:-Debug}" default
	sh scripts/demo.sh "$BUILD"
	;;
try)
	# Only the two programs, their build output shown only on failure.
	deps
	configure "$BUILD" "${BUILD_TYPE:-Debug}" default
	quietly "$BUILD/build.log" \
	    cmake --build "$BUILD" -j "$JOBS" --target radoz-ode duzed-sim
	set --
	[ -z "$SCENARIO" ] || set -- -f "$SCENARIO"
	[ -z "$CMD" ] || set -- "$@" -c "$CMD"
	exec sh scripts/try.sh "$BUILD" "$@"
	;;
install)
	deps
	build build-install "${BUILD_TYPE:-Release}" default \
	    -DQELMC_TESTS=OFF -DQELMC_BENCH=OFF -DQELMC_FUZZ=OFF
	DESTDIR="$DESTDIR" cmake --install build-install --prefix "$PREFIX"
	;;
dist)
	dist
	;;
abi-baseline)
	deps
	abi baseline
	;;
abicheck)
	deps
	abi check
	;;
distcheck)
	# The archive alone, unpacked away from the clone, builds and passes
	# its tests and the ABI check.
	dist
	unpacked=$(mktemp -d)
	trap 'rm -rf "$unpacked"' EXIT
	tar -xzf "$archive" -C "$unpacked"
	(cd "$unpacked/$name" && unset BUILD && make test && make abicheck)
	;;
usertest)
	deps
	as_ordinary_user
	;;
clean)
	rm -rf "$BUILD" build-install build-asan build-tsan build-release \
	    build-fuzz build-libcxx build-syntax build-syntax-fuzz build-abi
	;;
*)
	echo "make.sh: unknown target '$1'" >&2
	exit 2
	;;
esac
