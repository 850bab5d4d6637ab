/*
 * A self-pipe. Stop signals write one byte into a nonblocking pipe whose read end the poll loop
 * watches.
 */
#include "signals.h"

#include "socket.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace sim {

static int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int)
{
	// The write can change errno, and the interrupted code may still read it.
	int saved = errno;
	char byte = 0;
	[[maybe_unused]] ssize_t n = write(stop_pipe[1], &byte, 1);
	errno = saved;
}

int catch_stop_signals()
{
	if (pipe(stop_pipe) != 0)
		return -1;
	for (int fd : stop_pipe) {
		set_cloexec(fd);
		// A nonblocking write end means a full pipe drops the byte, which is no loss since the
		// pipe is already readable.
		set_nonblocking(fd);
	}
	struct sigaction action = {};
	action.sa_handler = on_stop_signal;
	sigemptyset(&action.sa_mask);
	for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
		sigaction(signal_number, &action, nullptr);
	action.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &action, nullptr);
	return stop_pipe[0];
}

} // namespace sim
