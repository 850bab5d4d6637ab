#!/bin/sh
# The port against what it packages. The tree is configured with the
# layout the ports framework gives it on FreeBSD (programs in bin, libraries
# in lib, manual pages in share/man, qelmc.pc in libdata/pkgconfig), built
# without its tests, and installed into a temporary DESTDIR: pkg-plist must
# name exactly the files that land there, each manual page with the .gz
# the framework adds when it compresses them, and %%CMAKE_BUILD_TYPE%% for
# the build type in lower case, as the framework fills it in. The port's
# version and its distinfo's archive are the project's version.
#
# Usage: port_plist_test.sh SOURCE-DIR BUILD-DIR VERSION BUILD-TYPE CMAKE
#        [CMAKE-ARGUMENT...]
# An empty BUILD-TYPE stands for Debug.
# BUILD-DIR is kept, so that a second run builds only what changed; the
# CMake arguments name the generator and the compilers.
set -u
source=$1 build=$2 version=$3 type=${4:-Debug} cmake=$5
shift 5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail()
{
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

# step WHAT COMMAND...: runs a step, its output shown only if it fails.
step()
{
	what=$1
	shift
	if ! "$@" >"$work/log" 2>&1; then
		cat "$work/log" >&2
		echo "FAIL: $what" >&2
		exit 1
	fi
}

step "configure with FreeBSD's layout" "$cmake" -S "$source" -B "$build" \
    -DCMAKE_BUILD_TYPE="$type" -DQELMC_TESTS=OFF \
    -DCMAKE_INSTALL_BINDIR=bin -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_INSTALL_INCLUDEDIR=include -DCMAKE_INSTALL_DATADIR=share \
    -DCMAKE_INSTALL_MANDIR=share/man -DQELMC_PKGCONFIGDIR=libdata/pkgconfig \
    "$@"
step build "$cmake" --build "$build"
DESTDIR=$work/stage step install "$cmake" --install "$build" \
    --prefix /usr/local

# What the package holds: the installed files, manual pages compressed.
(cd "$work/stage/usr/local" && find . ! -type d) |
    sed 's|^\./||; s|^share/man/man[1-9]/.*|&.gz|' | sort >"$work/installed"
lower=$(printf '%s' "$type" | tr '[:upper:]' '[:lower:]')
sed "s/%%CMAKE_BUILD_TYPE%%/$lower/g" "$source/port/pkg-plist" |
    sort >"$work/listed"
diff -u "$work/listed" "$work/installed" >"$work/diff" ||
    fail "pkg-plist (-) is not what is installed (+):
$(sed '1,2d' "$work/diff")"

# The framework reads the licence from the archive, which holds the tree.
license_file=$(sed -n 's/^LICENSE_FILE=[[:space:]]*//p' "$source/port/Makefile")
license_path=$(printf '%s' "$license_file" | sed "s|\${WRKSRC}|$source|")
if [ -z "$license_file" ] || [ ! -f "$license_path" ]; then
	fail "the port's LICENSE_FILE '$license_file' is not a file of the tree"
fi

port_version=$(sed -n 's/^DISTVERSION=[[:space:]]*//p' "$source/port/Makefile")
[ "$port_version" = "$version" ] ||
    fail "the port's DISTVERSION is '$port_version', the project's $version"
grep -q "^SHA256 (radoz-ode-$version\.tar\.gz) = [0-9a-f]\{64\}\$" \
    "$source/port/distinfo" ||
    fail "port/distinfo is not for radoz-ode-$version.tar.gz; run make dist"

[ "$failures" = 0 ] && echo "port: pkg-plist names the installed files"
exit "$failures"
