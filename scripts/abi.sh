#!/bin/sh
# The shared library's ABI, with libabigail: written as the committed
# baseline lib/qelmc.abi, or compared with it.
#
# Usage: sh scripts/abi.sh baseline|check LIBRARY
#   baseline   writes lib/qelmc.abi from LIBRARY (with a release)
#   check      fails unless LIBRARY is compatible with lib/qelmc.abi, the
#              changes lib/qelmc.abignore allows aside
# LIBRARY must carry debug information: without it abidiff sees no types
# and calls a changed struct unchanged, so a library without .debug_info
# is refused. The public types are those of the headers in lib/, given as
# the folder and not as a file's path, which would tie the comparison to
# the directory the baseline was written in; this tree's lib/ stands for
# the baseline's headers too.
set -eu
cd "$(dirname "$0")/.."

mode=${1:-} library=${2:-}
case $mode in
baseline | check) ;;
*)
	echo "usage: sh scripts/abi.sh baseline|check LIBRARY" >&2
	exit 2
	;;
esac
case $mode in baseline) what="make abi-baseline" ;; *) what="make abicheck" ;; esac

headers=$(pwd)/lib
baseline=lib/qelmc.abi
suppressions=lib/qelmc.abignore

for tool in abidw abidiff readelf; do
	command -v "$tool" >/dev/null 2>&1 && continue
	echo "$what: $tool is missing; it comes with libabigail (Debian:" \
	    "abigail-tools, FreeBSD: devel/libabigail) and binutils" >&2
	exit 1
done
if ! readelf -S "$library" 2>/dev/null | grep -q '[[:space:]]\.debug_info[[:space:]]'; then
	echo "$what: $library has no .debug_info: compared without it, every" \
	    "type would pass as unchanged" >&2
	exit 1
fi

if [ "$mode" = baseline ]; then
	# No paths of this checkout or build in the file: it is committed.
	abidw --headers-dir "$headers" --no-corpus-path --no-comp-dir-path \
	    --short-locs --out-file "$baseline" "$library"
	echo "$what: $baseline written; commit it with the release"
	exit 0
fi

# abidiff's status does not tell an addition from an incompatible change
# (both set the same bit), so the comparison that decides leaves the added
# functions and variables out and fails on any status but 0. They are
# listed afterwards, for information.
compare()
{
	abidiff --headers-dir1 "$headers" --headers-dir2 "$headers" \
	    --suppressions "$suppressions" "$@" "$baseline" "$library"
}
status=0
compare --no-added-syms || status=$?
added=$(compare --added-fns --added-vars 2>&1 || true)
case $added in
*"[A]"*)
	echo "$what: added since the baseline, which is compatible:"
	printf '%s\n' "$added"
	;;
esac
if [ "$status" != 0 ]; then
	echo "$what: libqelmc.so is not compatible with $baseline (abidiff" \
	    "status $status): keep the ABI, or give the library a new major" \
	    "version (its SONAME) and write a new baseline" >&2
	exit 1
fi
echo "$what: libqelmc.so is compatible with $baseline"
