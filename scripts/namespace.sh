# shellcheck shell=sh
# The private namespace that the demo, the try shell and the whole-process
# benchmark run in, sourced by each. The simulator listens on the tool's
# fixed socket /var/run/duzed.socket and the tool insists on real character
# device nodes for its operands, so each runs in a private mount namespace:
# a directory of its own over /run, and, where devices are named, a tmpfs
# over /dev. Nothing outside the namespace changes. Needs root, or
# unprivileged user namespaces (unshare -r, with uid 0 mapped to the
# caller).

# ns_check_build NAME BUILD_DIR: sets build to the build directory's absolute
# path, or exits with a reason when the programs or the system do not serve.
ns_check_build()
{
	ns_name=$1
	build=${2:-}
	if [ -z "$build" ] || [ ! -d "$build" ]; then
		echo "usage: sh scripts/$ns_name.sh BUILD_DIR" >&2
		exit 2
	fi
	build=$(cd "$build" && pwd)
	for program in "$build/cli/radoz-ode" "$build/duzed-sim/duzed-sim"; do
		if [ ! -x "$program" ]; then
			echo "$ns_name: $program is missing; build first (make)" >&2
			exit 1
		fi
	done
	if [ "$(uname -s)" != Linux ]; then
		echo "$ns_name: the simulator takes the daemon's socket path in a" \
		     "Linux mount namespace, so this runs on Linux only;" \
		     "here, radoz-ode talks to the real duzed" >&2
		exit 1
	fi
	if ! command -v unshare >/dev/null 2>&1; then
		echo "$ns_name: needs unshare (util-linux)" >&2
		exit 1
	fi
}

# ns_choose_entry [UNSHARE-OPTION...]: sets enter to the unshare command that
# makes a private mount namespace (and whatever the options add): as it is
# for root, inside a user namespace otherwise. Exits when neither works.
# shellcheck disable=SC2034 # enter is for the script that sources this
ns_choose_entry()
{
	if unshare -m --propagation private "$@" true 2>/dev/null; then
		enter="unshare -m --propagation private $*"
	elif unshare -r -m --propagation private "$@" true 2>/dev/null; then
		enter="unshare -r -m --propagation private $*"
	else
		echo "$ns_name: cannot make a private mount namespace; run as root," \
		     "or allow unprivileged user namespaces" >&2
		exit 1
	fi
}

# ns_private_run WORK: WORK/run over /var/run, for the daemon's socket.
ns_private_run()
{
	mkdir "$1/run" &&
	mount --bind "$1/run" "$(realpath /var/run)"
}

# ns_private_dev WORK NAME...: a tmpfs over /dev holding the named entries
# of the real /dev (files or directories), bound from there, and the usual
# links to /proc/self/fd. Each is bound under WORK/keep first, while the
# real /dev is still in sight.
ns_private_dev()
{
	keep=$1/keep
	shift
	mkdir "$keep" || return 1
	for name in "$@"; do
		ns_make_like "/dev/$name" "$keep/$name" &&
		mount --bind "/dev/$name" "$keep/$name" || return 1
	done
	mount -t tmpfs -o mode=755 ns-dev /dev || return 1
	for name in "$@"; do
		ns_make_like "$keep/$name" "/dev/$name" &&
		mount --bind "$keep/$name" "/dev/$name" || return 1
	done
	ln -s /proc/self/fd /dev/fd &&
	ln -s fd/0 /dev/stdin &&
	ln -s fd/1 /dev/stdout &&
	ln -s fd/2 /dev/stderr
}

# ns_make_like MODEL PATH: an empty directory at PATH if MODEL is one, else
# an empty file: something to bind MODEL over.
ns_make_like()
{
	if [ -d "$1" ]; then
		mkdir -p "$2"
	else
		mkdir -p "$(dirname "$2")" && : >"$2"
	fi
}

# ns_await_socket PID: waits until the simulator PID listens on the daemon's
# socket; false when it ends first or does not within twenty seconds.
ns_await_socket()
{
	tries=0
	until [ -S /var/run/duzed.socket ]; do
		tries=$((tries + 1))
		if [ "$tries" -gt 200 ] || ! kill -0 "$1" 2>/dev/null; then
			return 1
		fi
		sleep 0.1
	done
}
