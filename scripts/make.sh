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
#   TEST_USER          the ordinary user `usertest` runs the suite as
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
	sh scripts/install-deps.sh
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
# LOG, shown only when it fails.
quietly()
{
	log=$1
	shift
	if ! "$@" >"$log" 2>&1; then
		cat "$log" >&2
		exit 1
	fi
}

# build_quietly DIR ...: as build, but its output shows only on failure.
build_quietly()
{
	configure "$@"
	quietly "$1/build.log" cmake --build "$1" -j "$JOBS"
}

# report_skipped LOG: one line that counts the tests that skipped themselves
# and gives their reasons, each the line after GoogleTest's "FILE:LINE:
# Skipped" in ctest's log of the run. Nothing when none was skipped.
report_skipped()
{
	[ -f "$1" ] || return 0
	awk -v run="make $target" '
	reason_next {
		reason_next = 0
		reason = $0
		if (reason ~ /^\[  SKIPPED \]/)
			reason = "no reason given"
		if (!(reason in count))
			reasons[++kinds] = reason
		count[reason]++
		total++
	}
	/:[0-9]+: Skipped$/ { reason_next = 1 }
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
	git archive --format=tar --prefix="$name/" "$commit" -- . \
	    ':(exclude)port' | gzip -n -9 >"$archive"
	cat >port/distinfo <<-EOF
	TIMESTAMP = $(git log -1 --format=%ct "$commit")
	SHA256 ($archive) = $(sha256 "$archive")
	SIZE ($archive) = $(wc -c <"$archive" | tr -d ' ')
	EOF
	echo "make dist: $archive and port/distinfo"
}

# The suite as the ordinary user TEST_USER, made if missing, in a clone of
# the committed tree of its own that is removed afterwards: so a run as
# root also takes the path the end-to-end tests take without root, a mount
# namespace inside a user namespace.
as_ordinary_user()
{
	if [ "$(id -u)" != 0 ] || ! command -v runuser >/dev/null 2>&1; then
		echo "make usertest: run it as root on Linux; as an ordinary" \
		    "user, make test takes the same path" >&2
		exit 2
	fi
	id "$TEST_USER" >/dev/null 2>&1 ||
	    useradd --create-home --shell /bin/sh "$TEST_USER"
	home=$(getent passwd "$TEST_USER" | cut -d: -f6)
	work=$(mktemp -d)
	trap 'rm -rf "$work"' EXIT
	git clone -q . "$work/src"
	chown -R "$TEST_USER" "$work"
	runuser -u "$TEST_USER" -- env HOME="$home" \
	    sh -c 'cd "$1" && make test' sh "$work/src"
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
distcheck)
	# The archive alone, unpacked away from the clone, builds and passes
	# its tests.
	dist
	unpacked=$(mktemp -d)
	trap 'rm -rf "$unpacked"' EXIT
	tar -xzf "$archive" -C "$unpacked"
	(cd "$unpacked/$name" && unset BUILD && make test)
	;;
usertest)
	deps
	as_ordinary_user
	;;
clean)
	rm -rf "$BUILD" build-install build-asan build-tsan build-release \
	    build-fuzz build-libcxx build-syntax build-syntax-fuzz
	;;
*)
	echo "make.sh: unknown target '$1'" >&2
	exit 2
	;;
esac
