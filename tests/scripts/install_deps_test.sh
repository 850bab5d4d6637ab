#!/bin/sh
# The dependency installer on made-up machines: as root with apt-get it
# installs the Debian packages; without root it installs nothing, stops when
# the build needs a package and names the command that installs it, and
# only warns, one line a package, about those that serve some tests or
# other targets; on FreeBSD it speaks in pkg's terms.
# Usage: install_deps_test.sh INSTALL-DEPS-SCRIPT
set -u
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail()
{
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

# machine SYSTEM UID APT TOOL...: a PATH with only what the script itself
# runs, a uname that says SYSTEM, an id that says UID, where APT is yes an
# apt-get that records its calls and a sudo, nosudo that apt-get alone, and
# badsudo that apt-get and a sudo that refuses; a stand-in for each TOOL;
# the checks for files look in an empty root (see has_files). A stand-in
# clang++ finds its libraries in the root's /lib.
machine()
{
	system=$1 uid=$2 with_apt=$3
	shift 3
	bin=$work/bin root=$work/root
	rm -rf "$bin" "$root"
	mkdir -p "$bin" "$root"
	for tool in sh tr sed; do
		ln -s "$(command -v "$tool")" "$bin/$tool"
	done
	printf '#!/bin/sh\ncase $1 in -m) echo x86_64 ;; *) echo %s ;; esac\n' \
	    "$system" >"$bin/uname"
	printf '#!/bin/sh\necho %s\n' "$uid" >"$bin/id"
	if [ "$with_apt" != no ]; then
		printf '#!/bin/sh\necho "apt-get $*" >>"%s/calls"\n' "$work" >"$bin/apt-get"
	fi
	case $with_apt in
	yes) printf '#!/bin/sh\necho "sudo $1" >>"%s/calls"\n[ "$1" = -n ] && shift\nexec "$@"\n' \
	    "$work" >"$bin/sudo" ;;
	badsudo) printf '#!/bin/sh\necho "sudo: a password is required" >&2\nexit 1\n' >"$bin/sudo" ;;
	esac
	for tool in "$@"; do
		printf '#!/bin/sh\necho "%s/lib/${1#-print-file-name=}"\n' \
		    "$root" >"$bin/$tool"
	done
	chmod +x "$bin"/*
}

# has_files PATH...: the machine has these files.
has_files()
{
	for file in "$@"; do
		mkdir -p "$(dirname "$root$file")"
		: >"$root$file"
	done
}

# run [TARGET]
run()
{
	rm -f "$work/calls"
	INSTALL_DEPS_ROOT=$root PATH=$bin "$bin/sh" "$script" "$@" \
	    >"$work/out" 2>"$work/err"
	status=$?
	err=$(cat "$work/err")
	calls=$(cat "$work/calls" 2>/dev/null)
}

last_line() { printf '%s\n' "$1" | sed -n '$p'; }

build_tools="cmake ninja c++"
every_tool="$build_tools clang++ mandoc man zsh bash pkg-config abidiff unshare"
every_file="/usr/include/gtest/gtest.h /usr/include/benchmark/benchmark.h
/usr/include/c++/v1/vector /usr/share/bash-completion/bash_completion
/usr/src/googletest/CMakeLists.txt /lib/libc++.so /lib/libc++abi.so
/lib/libclang_rt.asan-x86_64.a /lib/libclang_rt.tsan-x86_64.a
/lib/libclang_rt.fuzzer-x86_64.a"

# FreeBSD without apt-get, and nothing there: pkg's names.
machine FreeBSD 1001 no
run
[ "$status" = 1 ] || fail "FreeBSD: status $status, not 1"
expected="install-deps: the build needs cmake ninja googletest; install with: pkg install cmake ninja googletest"
[ "$(last_line "$err")" = "$expected" ] || fail "FreeBSD: unexpected end: $err"
for package in pkgconf devel/libabigail; do
	case $err in *"(pkg install $package)"*) ;; *) fail "FreeBSD: $package not named: $err" ;; esac
done
for word in ninja-build g++ util-linux unshare mandoc man-db apt-get \
    libc++-dev libgtest-dev; do
	case " $err " in *" $word "*) fail "FreeBSD: names $word: $err" ;; esac
done
[ ! -e "$work/calls" ] || fail "FreeBSD: something was installed"

# Linux with apt-get, as root, and nothing there: everything is installed.
machine Linux 0 yes
run
[ "$status" = 0 ] || fail "Linux as root: status $status: $err"
expected="apt-get update -q
apt-get install -y -q cmake ninja-build g++ libgtest-dev clang libbenchmark-dev mandoc man-db zsh bash bash-completion pkg-config abigail-tools util-linux libc++-dev libc++abi-dev googletest"
[ "$calls" = "$expected" ] || fail "Linux as root: unexpected calls: $calls"

# Without root, nothing is installed. Missing build tools stop the build
# with the command that installs them; the rest are warnings, one line each.
machine Linux 1000 nosudo
run
[ "$status" = 1 ] || fail "Linux without root: status $status, not 1"
[ -z "$calls" ] || fail "Linux without root: installed: $calls"
expected="install-deps: the build needs cmake ninja-build g++ libgtest-dev; install with: as root: apt-get install cmake ninja-build g++ libgtest-dev"
[ "$(last_line "$err")" = "$expected" ] || fail "Linux without root: unexpected end: $err"

# A user with sudo gets everything installed through it, without waiting
# for a password where no terminal could ask it; where sudo refuses, the
# build goes on as without it.
machine Linux 1000 yes $build_tools
has_files /usr/include/gtest/gtest.h
run test </dev/null
[ "$status" = 0 ] || fail "Linux with sudo: status $status: $err"
case $calls in
"sudo -n
apt-get update -q
sudo -n
apt-get install -y -q "*" zsh "*) ;;
*) fail "Linux with sudo: unexpected calls: $calls" ;;
esac
machine Linux 1000 badsudo $build_tools
has_files /usr/include/gtest/gtest.h
run test </dev/null
[ "$status" = 0 ] && [ -z "$calls" ] ||
    fail "Linux with a refusing sudo: status $status, calls $calls: $err"
printf '%s\n' "$err" | grep -Fqx "install-deps: without zsh, zsh completion is not tested (sudo apt-get install zsh)" ||
    fail "Linux with a refusing sudo: no warning for zsh: $err"

# make deps warns of every package missing, make test of those its tests
# use.
machine Linux 1000 nosudo $build_tools
has_files /usr/include/gtest/gtest.h
for target in deps test; do
	run $target
	[ "$status" = 0 ] || fail "make $target: status $status: $err"
	[ -z "$calls" ] || fail "make $target: installed: $calls"
	for line in \
	    "install-deps: without zsh, zsh completion is not tested (as root: apt-get install zsh)" \
	    "install-deps: without man-db, the manual pages are not formatted (as root: apt-get install man-db)"; do
		printf '%s\n' "$err" | grep -Fqx "$line" ||
		    fail "make $target: no line '$line' in: $err"
	done
	lines=$(printf '%s\n' "$err" | wc -l)
	warnings=$(printf '%s\n' "$err" |
	    grep -c '^install-deps: without [^,]*, .* (as root: apt-get install [^)]*)$')
	packages=$(printf '%s\n' "$err" | sed 's/.*(as root: apt-get install \(.*\))$/\1/' |
	    tr '\n' ' ')
	case $target in
	deps) expected="clang libbenchmark-dev mandoc man-db zsh bash bash-completion pkg-config abigail-tools util-linux libc++-dev libc++abi-dev googletest " ;;
	test) expected="mandoc man-db zsh bash bash-completion pkg-config " ;;
	esac
	[ "$lines" = "$warnings" ] && [ "$packages" = "$expected" ] ||
	    fail "make $target: not one warning for each of $expected: $err"
done

# What a target needs beyond the build stops it too; what it does not need
# does not.
machine Linux 1000 nosudo $build_tools
has_files /usr/include/gtest/gtest.h
while read -r target needs; do
	run "$target"
	expected="install-deps: make $target needs $needs; install with: as root: apt-get install $needs"
	[ "$status" = 1 ] && [ "$(last_line "$err")" = "$expected" ] ||
	    fail "make $target: status $status: $err"
done <<EOF
demo util-linux
try util-linux
sanitize clang
bench libbenchmark-dev
abicheck abigail-tools
libcxx clang libc++-dev libc++abi-dev googletest
EOF
rm "$root/usr/include/gtest/gtest.h"
run install
[ "$status" = 0 ] && [ -z "$err" ] ||
    fail "make install without GoogleTest: status $status: $err"

# With everything there, not a word, as root or not.
for uid in 0 1000; do
	machine Linux $uid yes $every_tool
	# shellcheck disable=SC2086
	has_files $every_file
	run sanitize
	[ "$status" = 0 ] && [ -z "$err" ] && [ -z "$calls" ] ||
	    fail "everything there, uid $uid: status $status: $err $calls"
done

[ "$failures" = 0 ] && echo "install-deps: every machine as expected"
exit "$failures"
