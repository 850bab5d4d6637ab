#!/bin/sh
# make usertest's set-up and clean-up, with a stand-in for the suite it runs
# (USERTEST_COMMAND): the user it makes goes again with every trace, one
# that was there stays, the source repository keeps its owner, only CI and
# JOBS reach the inner run, and an interrupted run leaves no clone and no
# process behind. It runs in a private mount namespace where /etc and /home
# are copies of its own, and where useradd's logs and mail spool are empty
# directories, so that the user is made and removed there alone. The source
# is a small repository of its own, holding make.sh and a stand-in for the
# dependency installer. Needs root, as make usertest does.
# Usage: usertest_test.sh MAKE-SH
set -u
make_sh=$1

skip()
{
	echo "skipped: $*"
	exit 77
}

# The machine could serve but does not: a skip, but a failure under CI.
cannot()
{
	if [ "${CI:-}" = true ]; then
		echo "FAIL: $* (CI=true)" >&2
		exit 1
	fi
	skip "$@"
}

if [ "${2:-}" != --inside ]; then
	[ "$(id -u)" = 0 ] || skip "make usertest makes a user, which needs root"
	for tool in useradd userdel runuser unshare git; do
		command -v "$tool" >/dev/null 2>&1 ||
		    cannot "make usertest's test needs $tool"
	done
	[ -d /home ] || cannot "make usertest's test needs a /home to cover"
	unshare -m --propagation private true 2>/dev/null ||
	    cannot "make usertest's test needs a private mount namespace"
	exec unshare -m --propagation private sh "$0" "$make_sh" --inside
fi

# ---- In the private mount namespace ----

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0

fail()
{
	echo "FAIL: $*" >&2
	failures=$((failures + 1))
}

cp -a /etc "$work/etc" || exit 1
# useradd gives subordinate ids only where these files exist.
for file in subuid subgid; do
	[ -e "$work/etc/$file" ] || : >"$work/etc/$file"
done
mkdir "$work/home"
mount --bind "$work/etc" /etc && mount --bind "$work/home" /home || exit 1
for dir in /var/log /var/mail; do
	[ ! -d "$dir" ] || mount -t tmpfs usertest-test "$dir" || exit 1
done

user=radoz-ode-usertest
TEST_USER=$user
export TEST_USER
! id "$user" >/dev/null 2>&1 || userdel "$user" || exit 1

src=$work/src
mkdir -p "$src/scripts"
cp "$make_sh" "$src/scripts/make.sh"
printf '#!/bin/sh\n# Installs nothing.\n' >"$src/scripts/install-deps.sh"
(
	cd "$src" && git init -q && git add . &&
	git -c user.name=test -c user.email=test@localhost commit -q -m source &&
	git repack -q -a -d
) || exit 1
# Where make usertest makes its clone, and where the stand-ins write.
tmp=$work/tmp seen=$work/seen
mkdir -m 755 "$tmp"
mkdir -m 777 "$seen"
mkfifo -m 666 "$seen/never-written"

# usertest COMMAND: make usertest with COMMAND in place of the suite, with
# settings that must not reach the inner run, in the background; pid is
# make.sh's.
usertest()
{
	rm -f "$seen/started"
	env --default-signal=INT BUILD=/elsewhere/build BUILD_TYPE=Release \
	    CMAKE_FLAGS=-DLEAKED=ON DESTDIR=/elsewhere TEST_PREFIX=leaked \
	    MAKEFLAGS=BUILD=/elsewhere/build LEAKED=yes TMPDIR="$tmp" \
	    CI=true JOBS=3 USERTEST_COMMAND="$1" \
	    sh "$src/scripts/make.sh" usertest >"$work/out" 2>&1 &
	pid=$!
}

finish()
{
	wait "$pid"
	status=$?
	out=$(cat "$work/out")
}

# The processes whose command line names the work directory.
processes_left()
{
	for cmdline in /proc/[0-9]*/cmdline; do
		text=$(tr '\0\n' '  ' 2>/dev/null <"$cmdline") || continue
		case $text in *"$work"*) echo "${cmdline%/cmdline}: $text" ;; esac
	done
}

# nothing_left CASE: no clone, no process of the run, the source owned as
# it was; of the user, nothing unless it was there before (CASE "kept").
nothing_left()
{
	[ -z "$(ls -A "$tmp")" ] || fail "$1: left in TMPDIR: $(ls -A "$tmp")"
	changed=$(find "$src" ! -user 0)
	[ -z "$changed" ] || fail "$1: the source changed owner: $changed"
	left=$(processes_left)
	[ -z "$left" ] || fail "$1: processes left: $left"
	for file in passwd group shadow gshadow subuid subgid; do
		[ -e "/etc/$file" ] || continue
		if [ "$1" = kept ]; then
			case $file in
			passwd | group | shadow)
				grep -q "^$user:" "/etc/$file" ||
				    fail "$1: $user went from /etc/$file" ;;
			esac
		elif grep -q "^$user:" "/etc/$file"; then
			fail "$1: $user is still in /etc/$file"
		fi
	done
	if [ "$1" = kept ]; then
		[ -d "/home/$user" ] || fail "$1: the home of $user went"
	elif [ -e "/home/$user" ]; then
		fail "$1: /home/$user is still there"
	fi
}

# The suite's place: the user's clone of the source, with the user's
# environment and of the outer one only CI and JOBS.
usertest "id -un >'$seen/user' && env >'$seen/env' && pwd >'$seen/pwd' &&
    test -f scripts/make.sh && touch made-by-the-user"
finish
[ "$status" = 0 ] || fail "made: status $status: $out"
[ "$(cat "$seen/user" 2>/dev/null)" = "$user" ] || fail "made: not run as $user"
case $(cat "$seen/pwd" 2>/dev/null) in
"$tmp"/*) ;;
*) fail "made: not in a clone in TMPDIR: $(cat "$seen/pwd" 2>/dev/null)" ;;
esac
env=$(cat "$seen/env" 2>/dev/null)
for setting in CI=true JOBS=3 "HOME=/home/$user"; do
	printf '%s\n' "$env" | grep -qx "$setting" || fail "made: no $setting in: $env"
done
for name in BUILD BUILD_TYPE CMAKE_FLAGS DESTDIR TEST_PREFIX MAKEFLAGS \
    LEAKED TMPDIR USERTEST_COMMAND; do
	! printf '%s\n' "$env" | grep -q "^$name=" || fail "made: $name reached the inner run"
done
nothing_left made

# A suite that fails: its status, and the same clean-up.
usertest "exit 3"
finish
[ "$status" = 3 ] || fail "failed: status $status, not 3: $out"
nothing_left failed

# A user that was there stays, with its home.
id "$user" >/dev/null 2>&1 ||
    useradd --create-home --shell /bin/sh "$user" || exit 1
usertest "true"
finish
[ "$status" = 0 ] || fail "kept: status $status: $out"
nothing_left kept
userdel -r "$user" 2>/dev/null

# Interrupted while the suite runs, with a process of the suite's own in
# the background: nothing stays.
for signal in INT TERM; do
	usertest "sh -c 'read never <\"$seen/never-written\"' &
	    touch '$seen/started' && wait"
	tries=0
	while [ ! -e "$seen/started" ] && kill -0 "$pid" 2>/dev/null &&
	    [ "$tries" -lt 1200 ]; do
		tries=$((tries + 1))
		sleep 0.1
	done
	[ -e "$seen/started" ] || fail "$signal: the stand-in did not start: $(cat "$work/out")"
	kill -s "$signal" "$pid"
	# make.sh ends at once; one that waits for the suite instead is
	# given a minute before it and what it left are ended.
	tries=0
	while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 600 ]; do
		tries=$((tries + 1))
		sleep 0.1
	done
	if kill -0 "$pid" 2>/dev/null; then
		fail "$signal: make.sh goes on"
		kill -KILL "$pid"
	fi
	finish
	case $signal in INT) expected=130 ;; TERM) expected=143 ;; esac
	[ "$status" = "$expected" ] || fail "$signal: status $status, not $expected: $out"
	nothing_left "$signal"
	for process in $(processes_left | sed -n 's|^/proc/\([0-9]*\):.*|\1|p'); do
		kill -KILL "$process" 2>/dev/null
	done
done

[ "$failures" = 0 ] && echo "make usertest: every run cleaned up after itself"
exit "$failures"
