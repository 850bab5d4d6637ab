#!/bin/sh
# make demo: radoz-ode at work against duzed-sim, the device daemon
# simulator, on a Linux machine where the real daemon does not run.
#
# Usage: sh tools/demo.sh BUILD_DIR
#
# The simulator listens on the tool's fixed socket /var/run/duzed.socket,
# and the tool insists on real character device nodes, so everything runs
# in a private mount namespace: a temporary directory over /run, and a
# tmpfs over /dev holding the nodes the devices need (bind mounts of
# /dev/null). The automounter keeps a lock file in the home directory of
# the password database; it runs with a directory of the demo mounted over
# that one. Nothing outside the namespace changes. Needs root, or
# unprivileged user namespaces (unshare -r).
#
# To add a step, add a "say" line and a "step" line to run_steps, or to one
# of the sections after it.

set -u

# ---- Outside: make the work directory, enter the namespace, clean up ----

outside()
{
	build=${1:-}
	if [ -z "$build" ] || [ ! -d "$build" ]; then
		echo "usage: sh tools/demo.sh BUILD_DIR" >&2
		exit 2
	fi
	build=$(cd "$build" && pwd)
	for program in "$build/cli/radoz-ode" "$build/tools/duzed-sim"; do
		if [ ! -x "$program" ]; then
			echo "demo: $program is missing; build first (make)" >&2
			exit 1
		fi
	done
	if ! command -v unshare >/dev/null 2>&1; then
		echo "demo: needs unshare (util-linux)" >&2
		exit 1
	fi
	if unshare -m --propagation private true 2>/dev/null; then
		enter="unshare -m --propagation private"
	elif unshare -r -m --propagation private true 2>/dev/null; then
		enter="unshare -r -m --propagation private"
	else
		echo "demo: cannot make a private mount namespace; run as root," \
		     "or allow unprivileged user namespaces" >&2
		exit 1
	fi

	work=$(mktemp -d "${TMPDIR:-/tmp}/radoz-ode-demo.XXXXXX") || exit 1
	# The namespace, and with it every mount under $work, is gone once the
	# inner shell ends, so removing the directory afterwards is safe.
	trap 'rm -rf "$work"' EXIT
	trap 'exit 130' INT TERM
	script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
	DEMO_STAGE=inside DEMO_WORK=$work $enter sh "$script" "$build"
	exit $?
}

# ---- Inside the namespace: private /run and /dev, the simulator ----

# Device paths of the simulator's built-in set, and the memory disks that
# attaching images creates.
device_nodes()
{
	"$sim" --print-scenario | sed -n 's/^device .*dev=\(\/dev\/[^:]*\).*/\1/p'
	echo /dev/md0
	echo /dev/md1
	echo "$plugged_device"
	echo "$listened_device"
}

private_run()
{
	mkdir "$work/run" &&
	mount --bind "$work/run" "$(realpath /var/run)"
}

private_dev()
{
	nodes=$(device_nodes) || return 1
	: >"$work/null" &&
	mount --bind /dev/null "$work/null" &&
	mount -t tmpfs -o mode=755 demo-dev /dev || return 1
	for node in /dev/null $nodes; do
		mkdir -p "$(dirname "$node")" &&
		: >"$node" &&
		mount --bind "$work/null" "$node" || return 1
	done
	ln -s /proc/self/fd /dev/fd
}

# start_simulator [SCENARIO]: the built-in devices, or those of SCENARIO.
start_simulator()
{
	"$sim" -v -c "$control" ${1:+-f "$1"} 2>"$work/sim.log" &
	sim_pid=$!
	log_seen=0
	trap 'stop_simulator' EXIT
	trap 'exit 130' INT TERM
	tries=0
	while [ ! -S /var/run/duzed.socket ]; do
		tries=$((tries + 1))
		if [ "$tries" -gt 200 ] || ! kill -0 "$sim_pid" 2>/dev/null; then
			echo "demo: the simulator did not start:" >&2
			cat "$work/sim.log" >&2
			return 1
		fi
		sleep 0.1
	done
}

stop_simulator()
{
	stop_background
	if [ -n "${sim_pid:-}" ]; then
		kill "$sim_pid" 2>/dev/null
		wait "$sim_pid" 2>/dev/null
		sim_pid=
	fi
}

# ---- Steps ----

failures=0
steps=0
log_seen=0

# say LINE...: a comment before the next steps, one line an argument.
say()
{
	echo
	printf '# %s\n' "$@"
}

# wait_until COMMAND [ARG...]: tries the command every tenth of a second
# until it succeeds; fails after twenty seconds.
wait_until()
{
	tries=0
	until "$@"; do
		tries=$((tries + 1))
		[ "$tries" -ge 200 ] && return 1
		sleep 0.1
	done
}

# The command as a user would type it: words the shell would split or
# interpret are quoted, and the demo's own wrapper is left out.
show_command()
{
	[ "$1" = with_demo_home ] && shift
	line=
	for word in "$@"; do
		case $word in
		'' | *[!A-Za-z0-9_./=,:%+-]*)
			word="'$(printf '%s' "$word" | sed "s/'/'\\\\''/g")'" ;;
		esac
		line="$line${line:+ }$word"
	done
	printf '%s' "$line"
}

# What the simulator logged since the last step, without the comings and
# goings of connections.
show_daemon_side()
{
	total=$(wc -l <"$work/sim.log")
	tail -n "+$((log_seen + 1))" "$work/sim.log" |
		grep -v -e ': connected$' -e ': control connection$' -e ': left$' -e ': closed$' |
		sed 's/^duzed-sim: /    [duzed-sim] /'
	log_seen=$total
}

# step STATUS TEXT COMMAND [ARG...]: prints the command as a user would type
# it, runs it, shows what it wrote and what the daemon saw, and checks its
# exit status and, unless TEXT is empty, that TEXT is in its output.
step()
{
	want_status=$1
	want_text=$2
	shift 2
	steps=$((steps + 1))
	printf '$ %s\n' "$(show_command "$@")"
	"$@" >"$work/out" 2>&1
	status=$?
	# The spinner redraws its line with carriage returns; show the end.
	sed 's/.*\r//' "$work/out" | sed 's/^/  /'
	show_daemon_side
	problem=
	if [ "$status" != "$want_status" ]; then
		problem="exit status $status, expected $want_status"
	elif [ -n "$want_text" ] && ! grep -q -F -e "$want_text" "$work/out"; then
		problem="the output lacks: $want_text"
	fi
	if [ -n "$problem" ]; then
		failures=$((failures + 1))
		echo "  !! not as expected: $problem"
	fi
}

# plug add FIELDS | plug remove PATH: a device comes or goes while the
# daemon runs, as if plugged in or pulled out.
plug()
{
	step 0 "" duzed-sim -c "$control" "$@"
}

# start_background COMMAND [ARG...]: starts a program that keeps running
# (the listener, the automounter), and returns once it has connected to the
# daemon. Its output is collected for expect_background. One at a time.
start_background()
{
	stop_background
	steps=$((steps + 1))
	printf '$ %s &\n' "$(show_command "$@")"
	: >"$work/background.out"
	background_seen=0
	clients_before=$(clients)
	# Appending: the file is read while the program and its hooks write.
	"$@" >>"$work/background.out" 2>&1 &
	background_pid=$!
	if ! wait_until more_clients_than "$clients_before"; then
		failures=$((failures + 1))
		echo "  !! not as expected: the program did not connect to the daemon"
		sed 's/^/  /' "$work/background.out"
	fi
	show_daemon_side
}

# How many clients the simulator has accepted since it started.
clients()
{
	grep -c ': connected$' "$work/sim.log"
}

more_clients_than()
{
	[ "$(clients)" -gt "$1" ]
}

background_wrote()
{
	tail -n "+$((background_seen + 1))" "$work/background.out" |
		grep -q -F -e "$1"
}

# expect_background TEXT: waits, within a generous bound, until the
# background program has written TEXT, and shows what it wrote since the
# last time.
expect_background()
{
	steps=$((steps + 1))
	if ! wait_until background_wrote "$1"; then
		failures=$((failures + 1))
		echo "  !! not as expected: the background program never wrote: $1"
	fi
	total=$(wc -l <"$work/background.out")
	sed -n "$((background_seen + 1)),${total}p" "$work/background.out" |
		sed 's/^/  /'
	background_seen=$total
	show_daemon_side
}

stop_background()
{
	if [ -n "${background_pid:-}" ]; then
		kill "$background_pid" 2>/dev/null
		wait "$background_pid" 2>/dev/null
		background_pid=
	fi
}

# finish_background: stops the background program as a user would, and
# shows anything it wrote meanwhile. It must still be running by then.
finish_background()
{
	steps=$((steps + 1))
	printf '$ kill %s\n' "$background_pid"
	if ! kill "$background_pid" 2>/dev/null; then
		failures=$((failures + 1))
		echo "  !! not as expected: it had already ended"
	fi
	wait "$background_pid" 2>/dev/null
	background_pid=
	tail -n "+$((background_seen + 1))" "$work/background.out" | sed 's/^/  /'
	show_daemon_side
}

# The mount point the listing shows for a device.
mount_point_of()
{
	radoz-ode -l | sed -n "s|^dev=$1:.*:mntpt=\([^:]*\):type=.*|\1|p"
}

run_steps()
{
	say "The devices the daemon reports, one line each"
	step 0 "dev=/dev/da0:volid=STICK:fsname=msdosfs:type=usbdisk" radoz-ode -l

	say "Storage capacity of the USB stick: size, used and free bytes"
	step 0 "size=16008609792:used=6003228672:free=10005381120" radoz-ode -s /dev/da0

	say "Mount it; the daemon chooses the mount point"
	step 0 "" radoz-ode -m /dev/da0
	step 0 "dev=/dev/da0:volid=STICK:fsname=msdosfs:mntpt=" radoz-ode -l

	say "A command the daemon refuses ends with its error and status 1"
	step 1 "Error: Device already mounted" radoz-ode -m /dev/da0

	say "Unmount it, naming its mount point instead of the device"
	step 0 "" radoz-ode -u "$(mount_point_of /dev/da0)"

	say "Eject the data CD; the daemon reports the drive empty"
	step 0 "" radoz-ode -e /dev/cd0

	say "Set the reading speed of the DVD drive"
	step 0 "" radoz-ode -v 4 /dev/cd3

	say "Attach a disk image as a memory disk"
	step 0 "" radoz-ode -i "$work/disk.img"
	step 0 "dev=/dev/md0:volid=disk:type=hdd" radoz-ode -l

	say "Plug in another USB stick: the daemon tells every client"
	plug add "dev=$plugged_device:type=USBDISK:volid=PHOTOS:fs=msdosfs"
	step 0 "dev=$plugged_device:volid=PHOTOS:fsname=msdosfs:type=usbdisk" radoz-ode -l
}

listener_steps()
{
	say "A listener: -L EVENT COMMAND ARG... ; runs the command, without a shell, at each" \
	    "add, mount, unmount or remove; %d, %l, %m and %t become device, label, mount point, type"
	start_background radoz-ode \
	    -L add echo "listener: %l (%d) plugged in" ";" \
	    -L mount echo "listener: %l mounted on %m" ";" \
	    -L unmount echo "listener: %l unmounted from %m" ";" \
	    -L remove echo "listener: %l (%d) pulled out" ";"

	say "A stick comes, is mounted and unmounted by another client, and goes"
	plug add "dev=$listened_device:type=USBDISK:volid=MUSIC:fs=msdosfs"
	expect_background "listener: MUSIC ($listened_device) plugged in"
	step 0 "" radoz-ode -m "$listened_device"
	expect_background "listener: MUSIC mounted on /"
	step 0 "" radoz-ode -u "$listened_device"
	expect_background "listener: MUSIC unmounted from /"
	plug remove "$listened_device"
	expect_background "listener: MUSIC ($listened_device) pulled out"

	say "The listener runs until it is stopped"
	finish_background
}

# with_demo_home COMMAND [ARG...]: runs the command with $work/home mounted
# over the home directory of the password database, where the automounter
# keeps its lock file, in a mount namespace of its own, so that the rest of
# the demo still sees the real one. The program is started by a path
# relative to its directory, which stays reachable even when it lies below
# the covered home.
with_demo_home()
{
	program=$(command -v "$1") || return 127
	shift
	unshare -m --propagation private sh -c '
		cd "$(dirname "$1")" && mount --bind "$2" "$3" || exit 1
		program=./$(basename "$1")
		shift 3
		exec "$program" "$@"' \
	    with_demo_home "$program" "$work/home" "$home_dir" "$@"
}

automounter_steps()
{
	home_dir=$(getent passwd "$(id -u)" | cut -d: -f6)
	if [ ! -d "$home_dir" ] || [ "$home_dir" = / ]; then
		failures=$((failures + 1))
		echo "  !! the home directory '$home_dir' cannot be covered; no automounter"
		return
	fi
	mkdir -m 700 "$work/home" || exit 1
	stop_simulator
	printf '%s\n' \
	    "device dev=/dev/ada0p2:type=HDD:fs=ufs:mntpt=/:busy" \
	    "device dev=/dev/ada0p3:type=HDD:volid=DATA:fs=ufs" >"$work/desktop.scn"
	start_simulator "$work/desktop.scn" || exit 1

	say "A fresh duzed-sim with a desktop's two disks: the system disk, mounted on /, and a data disk"
	step 0 "dev=/dev/ada0p3:volid=DATA:fsname=ufs:type=hdd" radoz-ode -l

	say "The automounter (-a) mounts what is plugged in, except what -b names (volid= labels" \
	    "ignore case); with -U 3 it tries every 3 seconds to unmount what it mounted"
	start_background with_demo_home radoz-ode -a -U 3 -b volid=data \
	    -L mount echo "automounter: %l mounted on %m" ";" \
	    -L unmount echo "automounter: %l unmounted from %m" ";"

	say "A stick comes; the automounter mounts it at once, and leaves the data disk alone"
	plug add "dev=$plugged_device:type=USBDISK:volid=HOLIDAY:fs=msdosfs"
	expect_background "automounter: HOLIDAY mounted on /"
	step 0 "dev=$plugged_device:volid=HOLIDAY:fsname=msdosfs:mntpt=/" radoz-ode -l

	say "Three seconds later, nothing holding it, the stick is unmounted again"
	expect_background "automounter: HOLIDAY unmounted from /"

	say "One automounter per user: a second one finds the lock file in the home directory taken" \
	    "(~/.radoz-ode.lock; here ~ is a directory of the demo's, mounted over the real one)"
	step 1 "Another instance of 'radoz-ode -a' is already running." with_demo_home radoz-ode -a

	finish_background
}

inside()
{
	build=$1
	work=$DEMO_WORK
	sim=$build/tools/duzed-sim
	control=/var/run/duzed-sim.control
	plugged_device=/dev/da1
	listened_device=/dev/da2
	PATH=$build/cli:$build/tools:$PATH
	export PATH
	head -c 1048576 /dev/zero >"$work/disk.img" || exit 1
	private_run || { echo "demo: cannot mount over /run" >&2; exit 1; }
	private_dev || { echo "demo: cannot set up device nodes in /dev" >&2; exit 1; }
	start_simulator || exit 1

	echo "duzed-sim is running with its built-in devices; its log lines are marked [duzed-sim]."
	run_steps
	listener_steps
	automounter_steps
	stop_simulator

	echo
	if [ "$failures" -eq 0 ]; then
		echo "demo: all $steps steps behaved as expected"
		exit 0
	fi
	echo "demo: $failures of $steps steps did not behave as expected"
	exit 1
}

if [ "${DEMO_STAGE:-}" = inside ]; then
	inside "$@"
else
	outside "$@"
fi
