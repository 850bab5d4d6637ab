#!/bin/sh
# Installs what building and testing need, when something is missing.
#
# Usage: sh scripts/install-deps.sh [TARGET]
# TARGET is the make target about to run (deps when none is given, which
# wants everything): what it cannot be made without is needed; what only
# some of its tests use, or another target, is not.
#
# Quiet when everything is there. Where apt-get exists it installs every
# missing package, as root or through sudo. Anywhere else, or where sudo
# refuses, it installs nothing, and names the
# packages in the system's own terms (FreeBSD: pkg install ...): a missing
# package that TARGET needs stops it, with the command that installs it; one
# that some of its tests use is a warning, one line a package, that says
# what goes without it, and TARGET goes on (those tests skip and say why).
#
# INSTALL_DEPS_ROOT, when set, is where the checks for files (headers, the
# bash-completion script, GoogleTest's sources) look instead of /: only the
# tests' made-up machines set it.
set -e

target=${1:-deps}
root=${INSTALL_DEPS_ROOT:-}

have() { command -v "$1" >/dev/null 2>&1; }
exists() { [ -e "$root$1" ]; }
header() { exists "/usr/include/$1" || exists "/usr/local/include/$1"; }

# LLVM's C++ library for clang++: its headers and its libraries.
have_libcxx()
{
	header c++/v1/vector && have clang++ || return 1
	for lib in libc++.so libc++abi.so; do
		[ -e "$(clang++ -print-file-name="$lib")" ] || return 1
	done
}

# What is missing, as generic names; each system maps them to its packages.
missing=""
lack() { missing="$missing $1"; }

have cmake || lack cmake
have ninja || lack ninja
have c++ || have g++ || have clang++ || lack c++
header gtest/gtest.h || lack gtest
have clang++ || lack clang
header benchmark/benchmark.h || lack benchmark
have mandoc || lack mandoc
have man || lack man
have zsh || lack zsh
have bash || lack bash
exists /usr/share/bash-completion/bash_completion ||
    exists /usr/local/share/bash-completion/bash_completion ||
    lack bash-completion
have pkg-config || have pkgconf || lack pkg-config
have abidiff || lack abigail

case $(uname -s) in
Linux)
	# The demo and the try shell serve the daemon's socket in a private
	# mount namespace.
	have unshare || lack unshare
	# The sanitizer and fuzz builds need clang's runtime libraries; the
	# libc++ build LLVM's C++ library, and GoogleTest's sources to build
	# GoogleTest for it.
	if have clang++; then
		for rt in asan tsan fuzzer; do
			lib=$(clang++ -print-file-name="libclang_rt.$rt-$(uname -m).a")
			[ -e "$lib" ] || { lack clang-runtime; break; }
		done
	fi
	have_libcxx || lack libc++
	exists /usr/src/googletest/CMakeLists.txt || lack googletest-source
	;;
esac

[ -z "$missing" ] && exit 0

# needed TOOL: true when the target cannot be made without the tool.
needed()
{
	case $1:$target in
	cmake:* | ninja:* | c++:*) ;;
	# Every build with the tests finds an installed GoogleTest; the
	# libc++ build makes its own from the sources.
	gtest:install | gtest:bench | gtest:fuzz | gtest:libcxx) return 1 ;;
	gtest:*) ;;
	clang:sanitize | clang:tsan | clang:fuzz | clang:libcxx | clang:syntax) ;;
	clang-runtime:sanitize | clang-runtime:tsan | clang-runtime:fuzz) ;;
	libc++:libcxx | libc++:syntax) ;;
	googletest-source:libcxx) ;;
	benchmark:bench | benchmark:syntax) ;;
	abigail:abicheck | abigail:abi-baseline) ;;
	unshare:demo | unshare:try) ;;
	*) return 1 ;;
	esac
}

# wanted TOOL: true when the target can be made without the tool, but not
# all of it: some of its tests skip. make deps wants everything.
wanted()
{
	case $1:$target in
	*:deps) ;;
	mandoc:* | man:* | zsh:* | bash:* | bash-completion:* | pkg-config:*)
		case $target in
		install | bench | fuzz | syntax) return 1 ;;
		esac
		;;
	*) return 1 ;;
	esac
}

# without TOOL: what goes without the tool, ending a sentence.
without()
{
	case $1 in
	clang) echo "make sanitize, tsan, libcxx, syntax and fuzz cannot build" ;;
	clang-runtime) echo "make sanitize, tsan and fuzz cannot build" ;;
	libc++) echo "make libcxx and make syntax cannot build" ;;
	googletest-source) echo "make libcxx cannot build" ;;
	benchmark) echo "make bench and make syntax cannot build" ;;
	abigail) echo "make abicheck cannot run" ;;
	mandoc) echo "the manual pages are not linted" ;;
	man) echo "the manual pages are not formatted" ;;
	zsh) echo "zsh completion is not tested" ;;
	bash) echo "bash completion is not tested" ;;
	bash-completion) echo "loading bash completion on demand is not tested" ;;
	pkg-config) echo "building against the installed library with pkg-config is not tested" ;;
	unshare) echo "make demo and make try cannot run" ;;
	gtest) echo "the tests cannot build" ;;
	*) echo "nothing builds" ;;
	esac
}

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

# apt_install [COMMAND...]: installs every missing package, as root or
# through COMMAND (sudo); false when that fails.
apt_install()
{
	# shellcheck disable=SC2086
	pkgs=$(packages apt $missing)
	echo "install-deps: installing $pkgs"
	export DEBIAN_FRONTEND=noninteractive
	# shellcheck disable=SC2086
	"$@" apt-get update -q && "$@" apt-get install -y -q $pkgs
}

if have apt-get; then
	system=apt
	if [ "$(id -u)" = 0 ]; then
		apt_install
		exit
	fi
	# A user with sudo gets what a fresh machine lacks, as root would; where
	# sudo may not (no rights, or a password and no terminal to ask it on),
	# the build goes on without what it can spare.
	if have sudo; then
		# Without a terminal, sudo must not wait for a password.
		nowait=-n
		[ -t 0 ] && nowait=""
		# shellcheck disable=SC2086
		if apt_install sudo $nowait; then
			exit 0
		fi
		echo "install-deps: sudo apt-get install failed" >&2
		how="sudo apt-get install"
	else
		how="as root: apt-get install"
	fi
elif [ "$(uname -s)" = FreeBSD ]; then
	system=pkg how="pkg install"
else
	system=other how=""
fi

# how_to_install PACKAGES: the command that installs them, in parentheses
# after a warning, or after "; install with: " to end an error.
how_to_install()
{
	if [ -n "$how" ]; then
		echo "$how $1"
	else
		echo "your system's package manager"
	fi
}

required=""
for tool in $missing; do
	if needed "$tool"; then
		required="$required $tool"
		continue
	fi
	wanted "$tool" || continue
	optional=$(packages $system "$tool")
	[ -n "$optional" ] || continue
	echo "install-deps: without $optional, $(without "$tool")" \
	    "($(how_to_install "$optional"))" >&2
done
# shellcheck disable=SC2086
needs=$(packages $system $required)
if [ -n "$needs" ]; then
	if [ "$target" = all ] || [ "$target" = deps ]; then
		what="the build"
	else
		what="make $target"
	fi
	echo "install-deps: $what needs $needs; install with:" \
	    "$(how_to_install "$needs")" >&2
	exit 1
fi
exit 0
