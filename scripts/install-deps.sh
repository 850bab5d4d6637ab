#!/bin/sh
# Installs what building and testing need, when something is missing.
# Quiet when everything is there. Installs only where apt-get exists (as
# root, or through sudo); elsewhere it names what is missing in the
# system's own terms (FreeBSD: pkg install ...) and leaves the installing
# to the user.
set -e

have() { command -v "$1" >/dev/null 2>&1; }
header() { [ -e "/usr/include/$1" ] || [ -e "/usr/local/include/$1" ]; }

# LLVM's C++ library for clang++: its headers and its libraries.
have_libcxx()
{
	header c++/v1/vector && have clang++ || return 1
	for lib in libc++.so libc++abi.so; do
		[ -e "$(clang++ -print-file-name="$lib")" ] || return 1
	done
}

# What is missing, as generic names; each system maps them to its packages.
required=""
optional=""
need() { required="$required $1"; }
want() { optional="$optional $1"; }

have cmake || need cmake
have ninja || need ninja
have c++ || have g++ || have clang++ || need c++
header gtest/gtest.h || need gtest
# The sanitizer, fuzz and benchmark builds, the manual-page lint and the
# completion and installation tests.
have clang++ || want clang
header benchmark/benchmark.h || want benchmark
have mandoc || want mandoc
have man || want man
have zsh || want zsh
have bash || want bash
[ -e /usr/share/bash-completion/bash_completion ] ||
    [ -e /usr/local/share/bash-completion/bash_completion ] ||
    want bash-completion
have pkg-config || have pkgconf || want pkg-config
# make abicheck.
have abidiff || want abigail

case $(uname -s) in
Linux)
	# The tool's end-to-end tests serve the daemon's socket in a private
	# mount namespace.
	have unshare || need unshare
	# The sanitizer and fuzz builds need clang's runtime libraries; the
	# libc++ build LLVM's C++ library, and GoogleTest's sources to build
	# GoogleTest for it.
	if have clang++; then
		for rt in asan tsan fuzzer; do
			lib=$(clang++ -print-file-name="libclang_rt.$rt-$(uname -m).a")
			[ -e "$lib" ] || { want clang-runtime; break; }
		done
	fi
	have_libcxx || want libc++
	[ -e /usr/src/googletest/CMakeLists.txt ] || want googletest-source
	;;
esac

[ -z "$required$optional" ] && exit 0

# package SYSTEM TOOL: the name of this system's package for a tool, if
# the tool is not part of the base system.
package()
{
	case $1:$2 in
	apt:ninja) echo ninja-build ;;
	apt:c++) echo g++ ;;
	apt:gtest) echo libgtest-dev ;;
	apt:benchmark) echo libbenchmark-dev ;;
	apt:man) echo man-db ;;
	apt:unshare) echo util-linux ;;
	apt:clang-runtime) echo libclang-rt-dev ;;
	apt:libc++) echo libc++-dev libc++abi-dev ;;
	apt:googletest-source) echo googletest ;;
	apt:abigail) echo abigail-tools ;;
	pkg:gtest) echo googletest ;;
	pkg:pkg-config) echo pkgconf ;;
	pkg:abigail) echo devel/libabigail ;;
	# FreeBSD's base system has the compilers, mandoc and man.
	pkg:c++ | pkg:clang | pkg:mandoc | pkg:man) ;;
	*) echo "$2" ;;
	esac
}

# packages SYSTEM TOOL...: the packages for the tools, on one line.
packages()
{
	system=$1
	shift
	for tool in "$@"; do
		package "$system" "$tool"
	done | tr '\n' ' ' | sed 's/ $//'
}

if ! have apt-get; then
	if [ "$(uname -s)" = FreeBSD ]; then
		system=pkg how="pkg install"
	else
		system=other how="your system's package manager:"
	fi
	# shellcheck disable=SC2086
	req=$(packages $system $required)
	# shellcheck disable=SC2086
	opt=$(packages $system $optional)
	if [ -n "$req" ]; then
		echo "install-deps: the build needs more; install with: $how" \
		    $req $opt >&2
		exit 1
	fi
	if [ -n "$opt" ]; then
		echo "install-deps: some tests and builds need more; install" \
		    "with: $how $opt" >&2
	fi
	exit 0
fi

sudo=""
if [ "$(id -u)" != 0 ]; then
	# shellcheck disable=SC2086
	have sudo || {
		echo "install-deps: need root to install:" \
		    $(packages apt $required $optional) >&2
		exit 1
	}
	sudo="sudo"
fi
# shellcheck disable=SC2086
set -- $(packages apt $required $optional)
echo "install-deps: installing $*"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q "$@"
