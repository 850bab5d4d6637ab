#!/bin/sh
# Compiles every C and C++ source of the tree without generating code, with
# the flags the build gives each and more flags on top, warnings as errors:
# a quick look at what another C++ library, or another system's side of the
# code, makes of the sources where the result cannot be linked or run. The
# commands come from the compile databases of the build directories, which
# together should cover the tests, the fuzz targets and the benchmarks.
#
# Usage: sh scripts/syntax-check.sh FLAGS C++-FLAGS BUILD-DIR...
# FLAGS go to every compile, C++-FLAGS to those of C++ sources only.
# JOBS (the number of processors) compiles run at once.
set -eu
cd "$(dirname "$0")/.."

flags=$1 cxxflags=$2
shift 2
: "${JOBS:=2}"

dirs=$(printf '%s;' "$@")
list=$1/syntax-commands
cmake -DBUILD_DIRS="${dirs%;}" -DOUTPUT="$list" -P scripts/compile-commands.cmake

tab=$(printf '\t')
while IFS=$tab read -r language command; do
	extra=$flags
	[ "$language" = c++ ] && extra="$extra $cxxflags"
	printf '%s -fsyntax-only -Werror %s\0' "$command" "$extra"
done <"$list" | xargs -0 -n 1 -P "$JOBS" sh -c
echo "syntax-check: $(wc -l <"$list" | tr -d ' ') sources compiled with" \
    "$flags $cxxflags"
