#!/bin/sh
# make try: a shell of your own in which radoz-ode talks to duzed-sim, the
# device daemon simulator, on a Linux machine where the real daemon does not
# run. Nothing real is mounted or touched.
#
# Usage: sh scripts/try.sh BUILD_DIR [-f SCENARIO] [-c COMMANDS]
#   -f SCENARIO   the simulator plays the devices of SCENARIO (a scenario
#                 file, see duzed-sim(1)) instead of its built-in set
#   -c COMMANDS   runs COMMANDS with sh -c in the same set-up instead of an
#                 interactive bash, prints nothing of its own, and exits
#                 with their status
# Without -c it greets, opens bash, and exits 0 when bash ends. Either runs
# in the directory it was started in. Inside a try shell it refuses to start
# another.
#
# The programs come from BUILD_DIR (build them first). The shell runs in
# private namespaces (scripts/namespace.sh): mount and PID namespaces for
# root, in a user namespace otherwise. Inside, the simulator serves
# /var/run/duzed.socket and makes the node of every device it reports in a
# private /dev (-n /dev); the password database gives a private home, where
# the automounter keeps its lock file; radoz-ode, duzed-sim, "plug" (a
# device comes or goes: duzed-sim -c on the control socket) and
# "restart-sim" (the simulator stops and starts anew, with the devices of
# a scenario file if given, as when the daemon restarts) are on PATH;
# bash completion and man radoz-ode work; REAL_HOME names the home directory
# of the user who started it, which stays in sight. Its work directory lies in
# BUILD_DIR and is removed at exit; the PID namespace ends every process
# started inside, and the mounts go with the mount namespace.

set -u
# shellcheck source=scripts/namespace.sh
. "$(dirname "$0")/namespace.sh"

# The first argument by which the script, entering the namespaces, runs
# itself inside them; no build directory is called that.
inside_stage=--try-stage-inside-the-namespaces
# The same for restart-sim, which runs the script again inside.
restart_stage=--try-stage-restart-the-simulator
# Made in the private /run, so every process of a try shell sees it,
# whatever its environment, and none outside does.
inside_marker=/var/run/radoz-ode-try

# ---- Outside: read the options, enter the namespaces, clean up ----

outside()
{
	if [ -e "$inside_marker" ]; then
		echo "try: already inside a try shell; leave it with exit to" \
		     "start another" >&2
		exit 1
	fi
	ns_check_build try "${1:-}"
	shift
	commands='' run_commands=no scenario=''
	while getopts c:f: option; do
		case $option in
		c) commands=$OPTARG run_commands=yes ;;
		f) scenario=$OPTARG ;;
		*) usage ;;
		esac
	done
	shift $((OPTIND - 1))
	[ $# -eq 0 ] || usage
	if [ -n "$scenario" ]; then
		if [ ! -r "$scenario" ]; then
			echo "try: cannot read the scenario $scenario" >&2
			exit 1
		fi
		scenario=$(cd "$(dirname "$scenario")" && pwd)/$(basename "$scenario")
	fi
	# When unshare is stopped, the namespace's first process goes too.
	ns_choose_entry --pid --fork --kill-child --mount-proc

	work=$(mktemp -d "$build/try.XXXXXX") || exit 1
	# Every mount under $work is in the namespace, gone once its last
	# process is, so removing the directory touches only the build tree.
	trap 'rm -rf "$work"' EXIT
	trap 'exit 130' INT TERM
	script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
	real_home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
	# Inside a user namespace the shell is uid 0 as well, but only root
	# is told so by its prompt.
	if [ "$(id -u)" = 0 ]; then
		prompt='#'
	else
		prompt='$'
	fi
	# The stage goes as an argument, not in the environment: every process
	# of the shell would inherit that.
	$enter sh "$script" "$inside_stage" "$build" "$work" "$run_commands" \
	    "$commands" "$scenario" "$real_home" "$prompt"
	exit $?
}

usage()
{
	echo "usage: sh scripts/try.sh BUILD_DIR [-f SCENARIO] [-c COMMANDS]" >&2
	exit 2
}

# ---- Inside, as the PID namespace's first process ----

failed()
{
	echo "try: cannot $1" >&2
	exit 1
}

# The entry of the password database for this user, with a home of its own,
# over /etc/passwd; HOME says the same.
private_home()
{
	mkdir -m 700 "$work/home" &&
	awk -F: -v OFS=: -v uid="$(id -u)" -v home="$work/home" \
	    '$3 == uid { $6 = home } { print }' /etc/passwd >"$work/passwd" &&
	mount --bind "$work/passwd" "$(realpath /etc/passwd)" || return 1
	HOME=$work/home
	export HOME
}

# man radoz-ode, and the other pages, from the source tree.
man_tree()
{
	for section in 1 3; do
		mkdir -p "$work/man/man$section" &&
		ln -s "$source_dir"/man/*."$section" "$work/man/man$section/" || return 1
	done
	MANPATH=$work/man:
	export MANPATH
}

# "plug add FIELDS" and "plug remove PATH" reach the simulator's control
# socket from sh -c as from bash. Any other form would start a second
# simulator on the taken socket, so it gets the usage instead.
plug_command()
{
	mkdir "$work/bin" &&
	cat >"$work/bin/plug" <<'EOF' &&
#!/bin/sh
case $#:${1:-} in
2:add | 2:remove)
	exec duzed-sim -c "$DUZED_SIM_CONTROL" "$@"
	;;
esac
echo "usage: plug add dev=PATH:type=TYPE[:key=value...]" >&2
echo "       plug remove PATH" >&2
exit 2
EOF
	chmod +x "$work/bin/plug"
}

# "restart-sim [SCENARIO]" stops the simulator and starts it anew, as when
# the daemon restarts: with the devices of SCENARIO, or else of the scenario
# it plays now, mounts and plugs undone. Whatever runs beside it (a
# listener, the automounter) goes on running. The simulator's process id
# and scenario are kept in the work directory.
restart_command()
{
	cat >"$work/bin/restart-sim" <<EOF &&
#!/bin/sh
exec sh '$0' $restart_stage '$work' "\$@"
EOF
	chmod +x "$work/bin/restart-sim"
}

# The simulator serves until it is stopped; its log goes to the work
# directory's sim.log, TRY_LOG. The scenario is given as an absolute path,
# or empty for the built-in set.
start_simulator()
{
	duzed-sim -v -n /dev -c "$DUZED_SIM_CONTROL" ${1:+-f "$1"} 2>>"$work/sim.log" &
	echo $! >"$work/sim.pid" && printf '%s\n' "$1" >"$work/sim.scenario" || return 1
	if ! ns_await_socket $!; then
		echo "try: the simulator did not start:" >&2
		cat "$work/sim.log" >&2
		return 1
	fi
}

# Whether the process has ended; an ended one that nobody has reaped yet
# counts as ended.
has_ended()
{
	! kill -0 "$1" 2>/dev/null ||
	    [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" = Z ]
}

# restart_simulator WORK [SCENARIO], inside a try shell.
restart_simulator()
{
	work=$1
	shift
	case $# in
	0) scenario=$(cat "$work/sim.scenario") ;;
	1) scenario=$1 ;;
	*) echo "usage: restart-sim [SCENARIO]" >&2; exit 2 ;;
	esac
	if [ -n "$scenario" ]; then
		if [ ! -r "$scenario" ]; then
			echo "restart-sim: cannot read the scenario $scenario" >&2
			exit 1
		fi
		scenario=$(cd "$(dirname "$scenario")" && pwd)/$(basename "$scenario")
	fi
	pid=$(cat "$work/sim.pid")
	kill "$pid" 2>/dev/null
	until has_ended "$pid"; do
		sleep 0.05
	done
	start_simulator "$scenario" || exit 1
	echo "restart-sim: duzed-sim runs anew, with ${scenario:-its built-in devices}"
}

bash_start_up()
{
	cat >"$work/bashrc" <<EOF
PS1='[radoz-ode try] \\W $prompt '
. '$source_dir/completion/radoz-ode.bash'
EOF
}

greet()
{
	if [ -n "$scenario" ]; then
		devices="the devices of $scenario"
	else
		devices="made-up devices: a USB stick /dev/da0, disks, discs, cards, phones"
	fi
	cat <<EOF
radoz-ode try: a shell of your own, where duzed-sim plays the device daemon
duzed with $devices.
Nothing real is mounted or touched. Worth trying:
  radoz-ode -l                       list the devices
  radoz-ode -m /dev/da0              mount the stick; radoz-ode -l shows mntpt=
  radoz-ode -L add echo 'came: %l (%d)' \\; &
                                     a listener: a command for every new device
  radoz-ode -a &                     the automounter: mounts what it can, and
                                     what comes later
  plug add dev=/dev/da1:type=USBDISK:volid=PHOTOS:fs=msdosfs
                                     plug a new stick in (plug remove /dev/da1)
  radoz-ode -r -L add echo 'came: %l (%d)' \; &
                                     with -r, a listener that outlives the daemon
  restart-sim [SCENARIO]             the daemon stops and starts anew, with the
                                     devices of a scenario file if given
The home here (~, \$HOME) is a private one; your own is \$REAL_HOME: run a
program of yours as \$REAL_HOME/prog, or by its absolute path.
TAB completes; man radoz-ode explains; the daemon's log is \$TRY_LOG.
EOF
	if [ "$prompt" != '#' ] && [ "$(id -u)" = 0 ]; then
		cat <<EOF
id says root: you are root only inside this namespace, where your own user
is uid 0; outside it you have no more rights than before.
EOF
	fi
	echo "Leave with exit or Ctrl-D: every process and mount goes, nothing stays."
}

# inside BUILD WORK RUN_COMMANDS COMMANDS SCENARIO REAL_HOME PROMPT
inside()
{
	build=$1 work=$2 run_commands=$3 commands=$4 scenario=$5
	REAL_HOME=$6 prompt=$7
	source_dir=$(cd "$(dirname "$0")/.." && pwd)
	PATH=$work/bin:$build/cli:$build/duzed-sim:$PATH
	TRY_LOG=$work/sim.log
	DUZED_SIM_CONTROL=/var/run/duzed-sim.control
	export PATH TRY_LOG REAL_HOME DUZED_SIM_CONTROL
	ns_private_run "$work" || failed "mount over /run"
	: >"$inside_marker" || failed "mark the namespace as a try shell's"
	ns_private_dev "$work" null zero urandom tty ptmx pts ||
	    failed "set up a private /dev"
	private_home || failed "give the shell a home of its own"
	man_tree || failed "link the manual pages"
	plug_command || failed "make the plug command"
	restart_command || failed "make the restart-sim command"
	start_simulator "$scenario" || exit 1
	if [ "$run_commands" = yes ]; then
		sh -c "$commands"
		exit $?
	fi
	bash_start_up || failed "write bash's start-up file"
	greet
	# The status of the last command typed says nothing about the session.
	bash --rcfile "$work/bashrc" -i
	exit 0
}

case ${1:-} in
"$inside_stage")
	shift
	inside "$@"
	;;
"$restart_stage")
	shift
	restart_simulator "$@"
	;;
*)
	outside "$@"
	;;
esac
