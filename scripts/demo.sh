#!/bin/sh
# make demo: a guided tour of radoz-ode against duzed-sim, the device daemon
# simulator, on a Linux machine where the real daemon does not run.
#
# Usage: sh scripts/demo.sh BUILD_DIR
#
# Everything runs in a private mount namespace (scripts/namespace.sh): a
# temporary directory over /run, and a tmpfs over /dev holding the nodes the
# devices need (bind mounts of /dev/null). The automounter keeps a lock file
# in the home directory of the password database; it runs with a directory
# of the demo mounted over that one. Nothing outside the namespace changes.
# Needs root, or unprivileged user namespaces (unshare -r).
#
# The tour is a list of numbered steps. Each begins with "say", which says
# what the step does and what to look for, followed by the commands it runs:
# "run" (a command and the exit status and text it should give), "listing"
# (radoz-ode -l, showing one device's line), "plug" (a device comes or goes),
# "restart_simulator" (the simulator starts anew with other devices, while
# the programs in the background go on), and for the listener and the
# automounter "start_background", "expect_background", "expect_exactly" and
# "finish_background". A step misbehaves when any of its commands does; the
# demo then ends with status 1.

set -u
# shellcheck source=scripts/namespace.sh
. "$(dirname "$0")/namespace.sh"

# ---- Outside: make the work directory, enter the namespace, clean up ----

outside()
{
	ns_check_build demo "${1:-}"
	ns_choose_entry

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

private_dev()
{
	nodes=$(device_nodes) || return 1
	ns_private_dev "$work" null || return 1
	for node in $nodes; do
		ns_make_like /dev/null "$node" &&
		mount --bind /dev/null "$node" || return 1
	done
}

# start_simulator [SCENARIO]: the built-in devices, or those of SCENARIO.
# Its log (-v) goes to a file, shown only where it teaches something or
# when a step misbehaves.
start_simulator()
{
	"$sim" -v -c "$control" ${1:+-f "$1"} 2>"$work/sim.log" &
	sim_pid=$!
	log_mark=0
	trap 'stop_background; stop_simulator' EXIT
	trap 'exit 130' INT TERM
	if ! ns_await_socket "$sim_pid"; then
		echo "demo: the simulator did not start:" >&2
		cat "$work/sim.log" >&2
		return 1
	fi
}

# restart_simulator SCENARIO: stops the simulator and starts it again with
# the devices of SCENARIO, showing the commands as a user would type them.
# What runs in the background goes on running.
restart_simulator()
{
	printf '%s$ kill %s%s\n' "$bold" "$sim_pid" "$plain"
	stop_simulator
	printf '%s$ duzed-sim -v -c %s -f %s 2>sim.log &%s\n' \
	    "$bold" "$control" "$1" "$plain"
	start_simulator "$1" || exit 1
	echo "→ running in the background, pid $sim_pid"
}

stop_simulator()
{
	if [ -n "${sim_pid:-}" ]; then
		kill "$sim_pid" 2>/dev/null
		wait "$sim_pid" 2>/dev/null
		sim_pid=
	fi
}

# ---- Presentation ----

# Bold headings and commands, red and green verdicts, on a terminal only.
choose_style()
{
	bold='' red='' green='' plain=''
	if [ -t 1 ] && [ -z "${NO_COLOR:-}" ] && [ "${TERM:-dumb}" != dumb ]; then
		bold=$(printf '\033[1m')
		red=$(printf '\033[1;31m')
		green=$(printf '\033[1;32m')
		plain=$(printf '\033[0m')
	fi
}

# part TITLE LINE...: the heading of a part of the tour, and what it is about.
part()
{
	title=$1
	shift
	printf '\n%s== %s ==%s\n' "$bold" "$title" "$plain"
	printf '%s\n' "$@"
}

# say TITLE LINE...: begins the next numbered step: what it does, then what
# to look for, one line an argument.
say()
{
	steps=$((steps + 1))
	step_failed=no
	title=$1
	shift
	number="$steps. "
	indent=$(printf '%s' "$number" | sed 's/./ /g')
	printf '\n%s%s%s%s\n' "$bold" "$number" "$title" "$plain"
	for line in "$@"; do
		printf '%s%s\n' "$indent" "$line"
	done
}

# The command as a user would type it: words the shell would split or
# interpret are quoted, and the demo's own wrapper is left out. A long
# command is broken before each hook after the first, as one would type it.
show_command()
{
	[ "$1" = with_demo_home ] && shift
	line=$(join_words "" "$@")
	if [ "${#line}" -gt 76 ]; then
		line=$(join_words " \\
     " "$@")
	fi
	printf '%s' "$line"
}

# join_words SEPARATOR WORD...: the words, quoted where needed, joined by
# blanks, with SEPARATOR before each -L but the first.
join_words()
{
	separator=$1
	shift
	joined=
	hooks=0
	for word in "$@"; do
		case $word in
		'' | *[!A-Za-z0-9_./=,:%+-]*)
			word="'$(printf '%s' "$word" | sed "s/'/'\\\\''/g")'" ;;
		esac
		if [ "$word" = -L ]; then
			hooks=$((hooks + 1))
			[ "$hooks" -gt 1 ] && joined="$joined$separator"
		fi
		joined="$joined${joined:+ }$word"
	done
	printf '%s' "$joined"
}

log_lines()
{
	wc -l <"$work/sim.log"
}

# daemon_said WORDS: shows the simulator's log line for the line beginning
# with WORDS that the last command sent, with the daemon's reply after "->".
daemon_said()
{
	tail -n "+$((log_mark + 1))" "$work/sim.log" |
		sed -n "s|^duzed-sim: client [0-9]*: \\($1 .*\\)|  duzed-sim log: \\1|p"
}

# misbehaved PROBLEM: marks the step as one that did not go as expected, and
# shows what the simulator logged meanwhile, to see why.
misbehaved()
{
	printf '%s!! not as expected: %s%s\n' "$red" "$1" "$plain"
	if [ "${step_failed:-no}" = no ]; then
		failures=$((failures + 1))
		failed_steps="${failed_steps:+$failed_steps, }$steps"
		step_failed=yes
	fi
	tail -n "+$((log_mark + 1))" "$work/sim.log" |
		sed 's/^duzed-sim: /   duzed-sim log: /'
}

# ---- Commands ----

failures=0
failed_steps=
steps=0
log_mark=0
background=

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

# execute FILTER STATUS TEXT COMMAND [ARG...]: prints the command as a user
# would type it, runs it, shows what it wrote (only the lines holding FILTER,
# unless FILTER is empty) and its exit status, and checks that status and,
# unless TEXT is empty, that TEXT is in its output.
execute()
{
	filter=$1
	want_status=$2
	want_text=$3
	shift 3
	printf '%s$ %s%s%s\n' "$bold" "$(show_command "$@")" \
	    "${filter:+ | grep $filter}" "$plain"
	log_mark=$(log_lines)
	# In a subshell, which a command such as with_demo_home replaces.
	("$@") >"$work/out" 2>&1
	status=$?
	# The spinner redraws its line with carriage returns; show the end.
	sed 's/.*\r//' "$work/out" | grep -F -e "$filter" | sed 's/^/  /'
	printf '→ exit status %s\n' "$status"
	if [ "$status" != "$want_status" ]; then
		misbehaved "exit status $status, expected $want_status"
	elif [ -n "$want_text" ] && ! grep -q -F -e "$want_text" "$work/out"; then
		misbehaved "the output lacks: $want_text"
	fi
}

# run STATUS TEXT COMMAND [ARG...]: one command, its output in full.
run()
{
	execute "" "$@"
}

# listing DEVICE TEXT: the device's line of radoz-ode -l, which must hold
# TEXT.
listing()
{
	execute "$1" 0 "$2" radoz-ode -l
}

# plug add FIELDS | plug remove PATH: a device comes or goes while the
# daemon runs, as if plugged in or pulled out.
plug()
{
	run 0 "" duzed-sim -c "$control" "$@"
}

# start_background NAME COMMAND [ARG...]: starts a program that keeps
# running (the listener, the automounter), and returns once it has
# connected to the daemon. Its output is collected, apart from that of the
# others that run, for expect_background and expect_exactly. NAME is one
# word, the program's in the demo's messages.
start_background()
{
	name=$1
	shift
	printf '%s$ %s &%s\n' "$bold" "$(show_command "$@")" "$plain"
	log_mark=$(log_lines)
	: >"$work/$name.out"
	eval "seen_$name=0 done_$name=no"
	clients_before=$(clients)
	# Appending: the file is read while the program and its hooks write.
	"$@" >>"$work/$name.out" 2>&1 &
	eval "pid_$name=\$!"
	background="$background $name"
	if wait_until more_clients_than "$clients_before"; then
		echo "→ running in the background, pid $!"
	else
		misbehaved "the $name did not connect to the daemon"
		sed 's/^/  /' "$work/$name.out"
	fi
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

# new_output NAME: what the background program NAME wrote since it was
# last shown.
new_output()
{
	eval "seen=\$seen_$1"
	tail -n "+$((seen + 1))" "$work/$1.out"
}

background_wrote()
{
	for writer in $background; do
		new_output "$writer" | grep -q -F -e "$1" && return 0
	done
	return 1
}

# show_background [NAME...]: what each background program, or each one
# named, wrote since the last time.
show_background()
{
	for shown in ${*:-$background}; do
		total=$(wc -l <"$work/$shown.out")
		eval "seen=\$seen_$shown"
		if [ "$total" -gt "$seen" ]; then
			echo "the $shown in the background printed:"
			sed -n "$((seen + 1)),${total}p" "$work/$shown.out" | sed 's/^/  /'
		fi
		eval "seen_$shown=\$total"
	done
}

# expect_background TEXT: waits, within a generous bound, until a
# background program has written TEXT, and shows what they wrote.
expect_background()
{
	if ! wait_until background_wrote "$1"; then
		show_background
		misbehaved "nothing in the background printed: $1"
		return
	fi
	show_background
}

has_new_lines()
{
	[ "$(new_output "$1" | wc -l)" -ge "$2" ]
}

# expect_exactly NAME LINE...: waits until the background program NAME has
# written as many new lines as given, checks that they are these lines, in
# this order, and shows what it wrote. From then on it is to print nothing
# until finish_background stops it.
expect_exactly()
{
	who=$1
	shift
	printf '%s\n' "$@" >"$work/expected"
	if ! wait_until has_new_lines "$who" $#; then
		show_background "$who"
		misbehaved "the $who never printed all of: $*"
		return
	fi
	new_output "$who" >"$work/printed"
	show_background "$who"
	if ! cmp -s "$work/expected" "$work/printed"; then
		misbehaved "the $who was expected to print exactly:"
		sed 's/^/  /' "$work/expected"
	fi
	eval "done_$who=yes"
}

stop_background()
{
	for program in $background; do
		eval "pid=\$pid_$program"
		kill "$pid" 2>/dev/null
		wait "$pid" 2>/dev/null
	done
	background=
}

# finish_background: stops the background programs as a user would, and
# shows anything they wrote meanwhile. They must still be running by then.
finish_background()
{
	pids=
	for program in $background; do
		eval "pid=\$pid_$program"
		pids="$pids $pid"
	done
	printf '%s$ kill%s%s\n' "$bold" "$pids" "$plain"
	log_mark=$(log_lines)
	for program in $background; do
		eval "pid=\$pid_$program"
		if ! kill "$pid" 2>/dev/null; then
			misbehaved "the $program had already ended"
		fi
	done
	for program in $background; do
		eval "pid=\$pid_$program"
		wait "$pid" 2>/dev/null
		eval "status_$program=\$?"
		eval "done=\$done_$program"
		if [ "$done" = yes ] && [ -n "$(new_output "$program")" ]; then
			misbehaved "the $program printed more than expected"
		fi
	done
	show_background
	for program in $background; do
		eval "status=\$status_$program"
		if [ "$status" -gt 128 ]; then
			echo "→ the $program ended: exit status $status" \
			     "(128 + $((status - 128)), the signal kill sends)"
		else
			echo "→ the $program ended: exit status $status"
		fi
	done
	background=
}

# ---- The tour ----

one_shot_steps()
{
	part "One command, one answer" \
	    "Given a command, radoz-ode sends it to the daemon, waits for the answer and" \
	    "exits: status 0 if the daemon agreed, 1 and the daemon's message if not."

	say "List the devices the daemon knows, one line each" \
	    "Fields: dev= device file, volid= label, fsname= file system, mntpt= where" \
	    "it is mounted (only if it is), type= kind of device. Where a medium has" \
	    "no label, the daemon gives its device path instead (volid=/dev/fd0);" \
	    "type= is empty for the kinds radoz-ode has no name for: the floppy" \
	    "/dev/fd0 and /dev/cd2, a CD without data on it. Look for the USB stick" \
	    "/dev/da0, labelled STICK, with no mntpt=: it is not mounted."
	run 0 "dev=/dev/da0:volid=STICK:fsname=msdosfs:type=usbdisk" radoz-ode -l

	say "Ask how much the stick holds" \
	    "Look for its size, the space used and the space free, in bytes."
	run 0 "size=16008609792:used=6003228672:free=10005381120" radoz-ode -s /dev/da0

	say "Mount the stick; the daemon chooses where" \
	    "radoz-ode prints nothing when all goes well; look for exit status 0. The" \
	    "simulator's log shows the one line sent and the daemon's one-line reply:" \
	    "an \"O\" line says the daemon did it, and what it did (mntpt= is where it" \
	    "mounted the stick); an \"E\" line says it refused, with an error code."
	run 0 "" radoz-ode -m /dev/da0
	daemon_said "mount /dev/da0"

	say "Where is it mounted? The listing tells" \
	    "Look for mntpt= in the stick's line: the daemon's choice of mount point."
	listing /dev/da0 "dev=/dev/da0:volid=STICK:fsname=msdosfs:mntpt="

	say "Mount it again: expected to fail" \
	    "The daemon refuses: its reply is an \"E\" line with the error code" \
	    "(code=257); radoz-ode prints what the code means and exits with status 1."
	run 1 "Error: Device already mounted" radoz-ode -m /dev/da0
	daemon_said "mount /dev/da0"

	say "Unmount it, naming its mount point instead of the device" \
	    "Look for exit status 0, then the stick's line without mntpt=."
	run 0 "" radoz-ode -u "$(mount_point_of /dev/da0)"
	listing /dev/da0 "dev=/dev/da0:volid=STICK:fsname=msdosfs:type=usbdisk"

	say "Eject the disc in the CD drive /dev/cd0" \
	    "Look for exit status 0."
	run 0 "" radoz-ode -e /dev/cd0

	say "Make the DVD drive /dev/cd3 read at speed 4 (slower is quieter)" \
	    "Look for exit status 0."
	run 0 "" radoz-ode -v 4 /dev/cd3

	say "Attach a disk image: a file that holds a whole disk" \
	    "The daemon makes it a memory disk, a device backed by the file. Look for" \
	    "the new device /dev/md0 in the listing."
	run 0 "" radoz-ode -i disk.img
	listing /dev/md0 "dev=/dev/md0:volid=disk:type=hdd"

	say "Plug in another USB stick" \
	    "There is no stick to plug in: the simulator adds one when asked on its" \
	    "control socket (-c). Look for /dev/da1, labelled PHOTOS, in the listing."
	plug add "dev=$plugged_device:type=USBDISK:volid=PHOTOS:fs=msdosfs"
	listing "$plugged_device" "dev=$plugged_device:volid=PHOTOS:fsname=msdosfs:type=usbdisk"
}

# The mount point the listing shows for a device.
mount_point_of()
{
	radoz-ode -l | sed -n "s|^dev=$1:.*:mntpt=\([^:]*\):type=.*|\1|p"
}

listener_steps()
{
	part "A listener" \
	    "With hooks (-L EVENT COMMAND ARG... ;) radoz-ode stays connected and runs" \
	    "COMMAND, without a shell, each time a device is added, mounted, unmounted" \
	    "or removed. In COMMAND and its ARGs, %d becomes the device, %l its label," \
	    "%m its mount point and %t its type."

	say "Start a listener in the background, one hook per event" \
	    "Each hook prints a line with echo. Look for nothing yet: it waits."
	start_background listener radoz-ode \
	    -L add echo "listener: %l (%d) plugged in" ";" \
	    -L mount echo "listener: %l mounted on %m" ";" \
	    -L unmount echo "listener: %l unmounted from %m" ";" \
	    -L remove echo "listener: %l (%d) pulled out" ";"

	say "Plug in a stick labelled MUSIC" \
	    "Look for the listener's add hook, with the label and the device."
	plug add "dev=$listened_device:type=USBDISK:volid=MUSIC:fs=msdosfs"
	expect_background "listener: MUSIC ($listened_device) plugged in"

	say "Mount it with another radoz-ode" \
	    "Look for the listener's mount hook, with the mount point."
	run 0 "" radoz-ode -m "$listened_device"
	expect_background "listener: MUSIC mounted on /"

	say "Unmount it" \
	    "Look for the listener's unmount hook."
	run 0 "" radoz-ode -u "$listened_device"
	expect_background "listener: MUSIC unmounted from /"

	say "Pull the stick out" \
	    "Look for the listener's remove hook."
	plug remove "$listened_device"
	expect_background "listener: MUSIC ($listened_device) pulled out"

	say "Stop the listener" \
	    "It runs until it is stopped, here with kill."
	finish_background
}

# with_demo_home COMMAND [ARG...]: runs the command with $work/home mounted
# over the home directory of the password database, where the automounter
# keeps its lock file, in a mount namespace of its own, so that the rest of
# the demo still sees the real one. The program is started by a path
# relative to its directory, which stays reachable even when it lies below
# the covered home. The shell that runs it becomes the program, so that its
# process id is the program's: call it in a subshell, or in the background.
with_demo_home()
{
	program=$(command -v "$1") || return 127
	shift
	exec unshare -m --propagation private sh -c '
		cd "$(dirname "$1")" && mount --bind "$2" "$3" || exit 1
		program=./$(basename "$1")
		shift 3
		exec "$program" "$@"' \
	    with_demo_home "$program" "$work/home" "$home_dir" "$@"
}

automounter_steps()
{
	part "The automounter" \
	    "With -a radoz-ode stays connected and mounts every device it can, at once" \
	    "and whenever one is plugged in, except those that -b names."

	printf '%s\n' \
	    "device dev=/dev/ada0p2:type=HDD:fs=ufs:mntpt=/:busy" \
	    "device dev=/dev/ada0p3:type=HDD:volid=DATA:fs=ufs" >desktop.scn

	say "A fresh simulator, with a desktop's two disks" \
	    "The simulator is stopped and started again with the devices of a" \
	    "scenario file (-f). Look for the system disk, mounted on /, and a data" \
	    "disk labelled DATA."
	run 0 "device dev=/dev/ada0p3" cat desktop.scn
	restart_simulator desktop.scn
	run 0 "dev=/dev/ada0p3:volid=DATA:fsname=ufs:type=hdd" radoz-ode -l

	say "Start the automounter in the background" \
	    "-b volid=data keeps the data disk out (labels ignore case); -U 3 makes it" \
	    "try every 3 seconds to unmount what it mounted; the hooks print each mount" \
	    "and unmount. Look for nothing yet: the one disk not mounted is the data disk."
	home_dir=$(getent passwd "$(id -u)" | cut -d: -f6)
	if [ ! -d "$home_dir" ] || [ "$home_dir" = / ]; then
		misbehaved "the home directory '$home_dir' cannot be covered; no automounter"
		return
	fi
	mkdir -m 700 "$work/home" || exit 1
	start_background automounter with_demo_home radoz-ode -a -U 3 -b volid=data \
	    -L mount echo "automounter: %l mounted on %m" ";" \
	    -L unmount echo "automounter: %l unmounted from %m" ";"

	say "Plug in a stick labelled HOLIDAY" \
	    "Look for the automounter's mount hook at once, then in the listing:" \
	    "mntpt= on the stick, none on DATA."
	plug add "dev=$plugged_device:type=USBDISK:volid=HOLIDAY:fs=msdosfs"
	expect_background "automounter: HOLIDAY mounted on /"
	run 0 "dev=$plugged_device:volid=HOLIDAY:fsname=msdosfs:mntpt=/" radoz-ode -l

	say "Wait: 3 seconds later, nothing using it, the stick is unmounted" \
	    "Look for the automounter's unmount hook, then no mntpt= in its line."
	expect_background "automounter: HOLIDAY unmounted from /"
	listing "$plugged_device" "dev=$plugged_device:volid=HOLIDAY:fsname=msdosfs:type=usbdisk"

	say "Start a second automounter: expected to fail" \
	    "One runs per user: the first holds a lock file in the home directory," \
	    "~/.radoz-ode.lock (the demo lends it a home of its own). Look for the" \
	    "refusal and exit status 1."
	run 1 "Another instance of 'radoz-ode -a' is already running." with_demo_home radoz-ode -a

	say "Stop the automounter"
	finish_background
}

outliving_steps()
{
	part "Outliving the daemon" \
	    "With -r, a listener or an automounter keeps running while the daemon is" \
	    "away (restarting, or not started yet), and once it is back runs its hooks" \
	    "for what changed meanwhile."

	if [ ! -d "$work/home" ]; then
		misbehaved "no home of the demo's own; no automounter"
		return
	fi
	printf '%s\n' \
	    "device dev=/dev/ada0p2:type=HDD:fs=ufs:mntpt=/:busy" \
	    "device dev=$pulled_device:type=USBDISK:volid=HOLIDAY:fs=msdosfs" \
	    "device dev=$kept_device:type=USBDISK:volid=BACKUP:fs=msdosfs" >before.scn
	printf '%s\n' \
	    "device dev=/dev/ada0p2:type=HDD:fs=ufs:mntpt=/:busy" \
	    "device dev=$kept_device:type=USBDISK:volid=BACKUP:fs=msdosfs:mntpt=backup" \
	    "device dev=$new_device:type=USBDISK:volid=CAMERA:fs=msdosfs" >after.scn

	say "A fresh simulator: the system disk and two sticks, HOLIDAY and BACKUP" \
	    "Look for both sticks, neither mounted."
	run 0 "volid=BACKUP" cat before.scn
	restart_simulator before.scn
	run 0 "dev=$pulled_device:volid=HOLIDAY:fsname=msdosfs:type=usbdisk" radoz-ode -l

	say "Start a listener and an automounter, both with -r" \
	    "The listener reports sticks that come and go; the automounter mounts what" \
	    "it can but BACKUP (-b), and reports every event. Look for its mount of" \
	    "HOLIDAY."
	start_background listener radoz-ode -r \
	    -L add echo "listener: %l (%d) plugged in" ";" \
	    -L remove echo "listener: %l (%d) pulled out" ";"
	start_background automounter with_demo_home radoz-ode -r -a -b volid=backup \
	    -L add echo "automounter: %l (%d) plugged in" ";" \
	    -L remove echo "automounter: %l (%d) pulled out" ";" \
	    -L mount echo "automounter: %l mounted on %m" ";" \
	    -L unmount echo "automounter: %l unmounted from %m" ";"
	expect_background "automounter: HOLIDAY mounted on /"

	say "Restart the daemon, as if things happened while it was away" \
	    "Meanwhile HOLIDAY was pulled out, BACKUP mounted and a new stick, CAMERA," \
	    "plugged in. Both lose their connection and wait. Once the daemon is back," \
	    "look for hooks for exactly what changed: HOLIDAY gone, BACKUP mounted," \
	    "CAMERA come; and for the automounter's mount of CAMERA, the one new stick."
	run 0 "mntpt=backup" cat after.scn
	restart_simulator after.scn
	lost="radoz-ode: Lost connection Error: read_event(): Lost connection to DUZED; waiting for duzed"
	back="radoz-ode: Connected to duzed again"
	# The simulator mounts in a directory beside its socket, named after
	# the label or as the scenario says.
	media=$(cd /var/run && pwd -P)/duzed-media
	expect_exactly listener "$lost" "$back" \
	    "listener: HOLIDAY ($pulled_device) pulled out" \
	    "listener: CAMERA ($new_device) plugged in"
	expect_exactly automounter "$lost" "$back" \
	    "automounter: HOLIDAY ($pulled_device) pulled out" \
	    "automounter: BACKUP mounted on $media/backup" \
	    "automounter: CAMERA ($new_device) plugged in" \
	    "automounter: CAMERA mounted on $media/CAMERA"

	say "Stop them" \
	    "Look for nothing more from either."
	finish_background
}

inside()
{
	build=$1
	work=$DEMO_WORK
	sim=$build/duzed-sim/duzed-sim
	control=sim.control
	plugged_device=/dev/da1
	listened_device=/dev/da2
	# The sticks of the part on a restart of the daemon.
	pulled_device=/dev/da1
	kept_device=/dev/da2
	new_device=/dev/da3
	PATH=$build/cli:$build/duzed-sim:$PATH
	export PATH
	# The disk image, the simulator's control socket and its log and the
	# scenario file of the automounter's part lie here, and the
	# commands name them as a user in this directory would.
	cd "$work" || exit 1
	head -c 1048576 /dev/zero >disk.img || exit 1
	ns_private_run "$work" || { echo "demo: cannot mount over /run" >&2; exit 1; }
	private_dev || { echo "demo: cannot set up device nodes in /dev" >&2; exit 1; }
	start_simulator || exit 1
	choose_style

	echo "duzed, a FreeBSD daemon, reports the machine's storage devices (disks, USB"
	echo "sticks, discs, memory cards, phones) and mounts, unmounts and ejects them on"
	echo "request. radoz-ode is its command-line client. Here the simulator duzed-sim"
	echo "plays the daemon, with made-up devices. Each step says what it does and what"
	echo "to look for, then shows the command (\$ ...), its output and its exit status."
	one_shot_steps
	listener_steps
	automounter_steps
	outliving_steps
	stop_simulator

	echo
	if [ "$failures" -eq 0 ]; then
		echo "${green}demo: all $steps steps behaved as expected${plain}"
		exit 0
	fi
	echo "${red}demo: $failures of $steps steps did not behave as expected" \
	     "(step$( [ "$failures" -gt 1 ] && echo s) $failed_steps)${plain}"
	exit 1
}

if [ "${DEMO_STAGE:-}" = inside ]; then
	inside "$@"
else
	outside "$@"
fi
