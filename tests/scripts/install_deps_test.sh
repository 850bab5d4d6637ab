#!/bin/sh
# The dependency installer on a machine that has none of the tools: with
# apt-get it installs the Debian packages; without it, on FreeBSD, it names
# the missing packages in pkg's terms, installs nothing and fails.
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

# A PATH with only what the script itself runs, a uname that says $system,
# and, where asked, an apt-get and a sudo that record their calls.
machine()
{
	system=$1 with_apt=$2
	bin=$work/$system-bin
	rm -rf "$bin"
	mkdir -p "$bin"
	for tool in sh tr sed id; do
		ln -s "$(command -v "$tool")" "$bin/$tool"
	done
	printf '#!/bin/sh\ncase $1 in -m) echo x86_64 ;; *) echo %s ;; esac\n' \
	    "$system" >"$bin/uname"
	if [ "$with_apt" = yes ]; then
		printf '#!/bin/sh\necho "apt-get $*" >>"%s/calls"\n' "$work" >"$bin/apt-get"
		printf '#!/bin/sh\nexec "$@"\n' >"$bin/sudo"
	fi
	chmod +x "$bin"/*
}

run()
{
	rm -f "$work/calls"
	PATH=$bin "$bin/sh" "$script" >"$work/out" 2>"$work/err"
	status=$?
}

# FreeBSD without apt-get.
machine FreeBSD no
run
[ "$status" = 1 ] || fail "FreeBSD: status $status, not 1"
err=$(cat "$work/err")
case $err in
"install-deps: the build needs more; install with: pkg install cmake ninja "*) ;;
*) fail "FreeBSD: unexpected message: $err" ;;
esac
for word in pkgconf devel/libabigail; do
	case " $err " in *" $word "*) ;; *) fail "FreeBSD: $word not named: $err" ;; esac
done
for word in ninja-build g++ util-linux unshare mandoc man-db apt-get \
    libc++-dev googletest; do
	case " $err " in *" $word "*) fail "FreeBSD: names $word: $err" ;; esac
done
[ ! -e "$work/calls" ] || fail "FreeBSD: something was installed"

# Linux with apt-get. (The headers and bash-completion are looked for as
# files, which this machine may have, so they are not checked.)
machine Linux yes
run
[ "$status" = 0 ] || fail "Linux: status $status: $(cat "$work/err")"
calls=$(cat "$work/calls" 2>/dev/null)
case $calls in
"apt-get update -q
apt-get install -y -q cmake ninja-build g++ "*) ;;
*) fail "Linux: unexpected calls: $calls" ;;
esac
for word in util-linux man-db mandoc zsh pkg-config libc++-dev libc++abi-dev \
    abigail-tools; do
	case " $calls " in *" $word "*) ;; *) fail "Linux: $word not installed: $calls" ;; esac
done

[ "$failures" = 0 ] && echo "install-deps: both machines as expected"
exit "$failures"
