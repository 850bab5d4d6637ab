#!/bin/sh
# What each make target does. The Makefile only hands its variables over, so
# that GNU make and BSD make (FreeBSD's own make) run the same steps.
#
# Usage: sh scripts/make.sh TARGET, with the settings in the environment:
#   BUILD, BUILD_TYPE  build directory (build) and CMake build type (Debug)
#   CMAKE_FLAGS        more -D settings for CMake
#   CI                 "true" turns compiler warnings into errors
#   JOBS               parallel jobs (the number of processors)
#   TEST_PREFIX        a command that ctest runs under
#   FUZZ_SECONDS, FUZZ_JOBS   how long each fuzz target runs, how many at once
#   PREFIX, DESTDIR    where `install` puts the files
#
# Every target configures its build directory anew, so settings given to
# make take effect on a directory that already exists; CMake keeps what has
# not changed, so this costs about a second.
set -eu
cd "$(dirname "$0")/.."

: "${BUILD:=build}"
: "${BUILD_TYPE:=Debug}"
: "${CMAKE_FLAGS:=}"
: "${CI:=}"
: "${TEST_PREFIX:=}"
: "${FUZZ_SECONDS:=600}"
: "${FUZZ_JOBS:=2}"
: "${PREFIX:=/usr/local}"
: "${DESTDIR:=}"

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

# The tests fail by themselves once nothing makes progress; ctest's limit
# only ends a test that hangs outright.
run_tests()
{
	dir=$1
	shift
	(cd "$dir" && $TEST_PREFIX ctest --output-on-failure -j "$JOBS" \
	    --timeout 1800 "$@")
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

fuzz_targets="reader process fetch greeting hooks"

case ${1:-all} in
deps)
	deps
	;;
all)
	deps
	build "$BUILD" "$BUILD_TYPE" default
	;;
test)
	deps
	build "$BUILD" "$BUILD_TYPE" default
	run_tests "$BUILD"
	;;
sanitize)
	# The suite built with clang++, AddressSanitizer and
	# UndefinedBehaviorSanitizer.
	deps
	build build-asan "$BUILD_TYPE" clang -DQELMC_SANITIZE=ON
	run_tests build-asan
	;;
tsan)
	# The suite built with clang++ and ThreadSanitizer; the end-to-end
	# tests run the instrumented tool, so a race in its threads fails them.
	deps
	build build-tsan "$BUILD_TYPE" clang -DQELMC_SANITIZE_THREAD=ON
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
	build "$BUILD" "$BUILD_TYPE" default
	sh scripts/demo.sh "$BUILD"
	;;
install)
	deps
	build "$BUILD" "$BUILD_TYPE" default
	DESTDIR="$DESTDIR" cmake --install "$BUILD" --prefix "$PREFIX"
	;;
clean)
	rm -rf "$BUILD" build-asan build-tsan build-release build-fuzz
	;;
*)
	echo "make.sh: unknown target '$1'" >&2
	exit 2
	;;
esac
