// Connecting: the socket, then the daemon's greeting with its device list.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qelmc_internal.h"

namespace {

// The connected descriptor, or -1 with the failed call reported.
int open_socket(qelmc_t *h, const char *path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0) {
		set_error(h, kErrSystem, false, "socket()");
		return -1;
	}
	// Hook commands run as children; they must not inherit the connection.
	(void)fcntl(fd, F_SETFD, FD_CLOEXEC);

	struct sockaddr_un addr;
	memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
		set_error(h, kErrSystem, false, "connect(%s)", path);
		close(fd);
		return -1;
	}
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
		set_error(h, kErrSystem, false, "setvbuf()/fcntl()");
		close(fd);
		return -1;
	}
	return fd;
}

// Waits for the next whole line; a piece of a line or an interrupted wait
// only means more is to come. Null once the transport has reported a failure.
char *wait_for_line(qelmc_t *h)
{
	for (;;) {
		char *line = read_event(h, true);
		if (line || h->errcode)
			return line;
	}
}

}  // namespace

int uconnect(qelmc_t *h, const char *path)
{
	int fd = open_socket(h, path);
	if (fd < 0) {
		h->sock = -1;
		set_error(h, kErrSystem, true, "uconnect(%s)", path);
		return -1;
	}
	return fd;
}

int read_greeting(qelmc_t *h, greeting_step take, void *ctx)
{
	for (;;) {
		char *line = wait_for_line(h);
		if (!line) {
			// A partial list must not pass for the daemon's whole list.
			set_error(h, 0, true, "read_event()");
			return -1;
		}
		if (take(ctx, h, line) < 0) {
			set_error(h, 0, true, "parse_event()");
			return -1;
		}
		char type = h->ev.type;
		if (type == '+')
			continue;
		if (type == '=')
			return 0;
		if (type == 'E' && h->ev.code == kCodePermissionDenied) {
			set_error(h, kErrDenied, false, "Permission denied");
			return -1;
		}
		errno = 0;  // no system call failed: no errno text
		set_error(h, kErrSystem, false, "Unexpected event (%d) received", type);
		return -1;
	}
}

int read_device_list(qelmc_t *h)
{
	return read_greeting(h,
	    [](void *, qelmc_t *h, const char *line) { return process_event(h, line); },
	    nullptr);
}

int connect_at(qelmc_t *h, const char *path)
{
	// The greeting's failures are told from missing lines by errcode.
	h->errcode = 0;
	handle_block *b = block_of(h);
	if (b->link != link_state::none) {
		// A second connection would leave the first open, and its
		// greeting would clash with the records of the first.
		set_error(h, QELMC_ERR_INVALID_ARGUMENT, false,
		    "qelmc_connect(): Connected before; after a loss, "
		    "qelmc_reconnect connects again");
		return -1;
	}
	int fd = uconnect(h, path);
	if (fd < 0)
		return -1;
	use_socket(h, fd);
	b->owns_sock = true;
	if (read_device_list(h) == 0)
		return 0;
	// Nothing of a connection that failed stays behind: a later attempt
	// starts as the first did.
	close(fd);
	h->sock = -1;
	b->link = link_state::none;
	b->owns_sock = false;
	free_device_list(h);
	h->in_len = 0;
	h->in_consumed = 0;
	return -1;
}

int qelmc_connect(qelmc_t *h)
{
	return connect_at(h, QELMC_SOCKET_PATH);
}
