// Line transport: a buffered reader of whole lines from the nonblocking
// socket, a variant that can wait for input, and a writer.
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "qelmc_internal.h"

namespace {

// Drops the line handed out by the previous call.
void discard_consumed(qelmc_t *h)
{
	if (h->in_consumed == 0)
		return;
	memmove(h->inbuf, h->inbuf + h->in_consumed, h->in_len - h->in_consumed);
	h->in_len -= h->in_consumed;
	h->in_consumed = 0;
}

// After a failed read: the complete lines before `keep` are still to be
// handed out; only the piece of a line behind them goes.
void drop_partial_line(qelmc_t *h, uint64_t keep)
{
	h->in_len = keep;
	h->in_consumed = 0;
}

// The peer is gone for good: reading hits end of file or a reset, writing
// a broken pipe.
bool connection_broke(int error)
{
	return error == ECONNRESET || error == EPIPE;
}

// Ends the line found at nl and marks it as handed out.
char *take_line(qelmc_t *h, char *nl)
{
	*nl = '\0';
	h->in_consumed = uint64_t(nl - h->inbuf) + 1;
	return h->inbuf;
}

bool grow_input(qelmc_t *h)
{
	char *p = static_cast<char *>(realloc(h->inbuf, h->in_cap + kBufStep));
	if (!p) {
		set_error(h, kErrSystem, false, "realloc()");
		return false;
	}
	h->inbuf = p;
	h->in_cap += kBufStep;
	return true;
}

enum class Wait { readable, writable };

// Waits without a time limit; -1 with errno set on failure.
int wait_for(int fd, Wait what)
{
	fd_set set;
	FD_ZERO(&set);
	FD_SET(fd, &set);
	return what == Wait::readable
	    ? select(fd + 1, &set, nullptr, nullptr, nullptr)
	    : select(fd + 1, nullptr, &set, nullptr, nullptr);
}

ssize_t write_some(int fd, const char *p, size_t len)
{
#ifdef MSG_NOSIGNAL
	// A daemon that went away must give an error, not a SIGPIPE.
	return send(fd, p, len, MSG_NOSIGNAL);
#else
	return write(fd, p, len);
#endif
}

bool ensure_input(qelmc_t *h)
{
	if (h->inbuf)
		return true;
	h->inbuf = static_cast<char *>(malloc(kBufStep));
	if (!h->inbuf) {
		set_error(h, kErrSystem, false, "malloc()");
		return false;
	}
	h->in_cap = kBufStep;
	return true;
}

// The offset of the first newline at or after `from`, reading what has
// arrived; -1 when there is none yet (errcode untouched) or reading failed
// (errcode set, the piece of a line after `from` dropped). The bytes
// before `from` are complete lines that the caller holds.
int64_t find_newline(qelmc_t *h, uint64_t from)
{
	uint64_t scanned = from;  // bytes known to hold no newline
	for (;;) {
		void *nl = memchr(h->inbuf + scanned, '\n', h->in_len - scanned);
		if (nl)
			return static_cast<char *>(nl) - h->inbuf;
		scanned = h->in_len;
		// A handle without a connection must not read: its sock is
		// standard input, -1, or a descriptor it has closed.
		link_state link = link_of(h);
		if (link != link_state::up && link != link_state::lost) {
			report_not_connected(h);
			return -1;
		}
		if (h->in_len == h->in_cap && !grow_input(h))
			return -1;

		ssize_t n = read(h->sock, h->inbuf + h->in_len, h->in_cap - h->in_len);
		if (n > 0) {
			h->in_len += uint64_t(n);
			continue;
		}
		if (n == 0) {
			drop_partial_line(h, from);
			mark_lost(h);
			set_error(h, QELMC_ERR_LOST_CONNECTION, false,
			    "Lost connection to DUZED");
			return -1;
		}
		if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
			return -1;
		drop_partial_line(h, from);
		unsigned code = kErrSystem;
		if (connection_broke(errno)) {
			mark_lost(h);
			code |= QELMC_ERR_LOST_CONNECTION;
		}
		set_error(h, code, false, "read()");
		return -1;
	}
}

}  // namespace

void use_socket(qelmc_t *h, int fd)
{
	h->sock = fd;
	block_of(h)->link = link_state::up;
	block_of(h)->owns_sock = false;
}

void mark_lost(qelmc_t *h)
{
	if (link_of(h) == link_state::up)
		block_of(h)->link = link_state::lost;
}

void report_not_connected(qelmc_t *h)
{
	set_error(h, QELMC_ERR_LOST_CONNECTION, false,
	    link_of(h) == link_state::lost ? "Lost connection to DUZED"
					   : "Not connected to DUZED");
}

char *read_line(qelmc_t *h)
{
	if (!ensure_input(h))
		return nullptr;
	discard_consumed(h);
	int64_t nl = find_newline(h, 0);
	return nl < 0 ? nullptr : take_line(h, h->inbuf + nl);
}

int64_t read_line_behind(qelmc_t *h, uint64_t held)
{
	if (!ensure_input(h))
		return -1;
	discard_consumed(h);
	for (;;) {
		int64_t nl = find_newline(h, held);
		if (nl >= 0)
			return nl - int64_t(held);
		if (h->errcode != 0)
			return -1;
		if (wait_for(h->sock, Wait::readable) < 0 && errno != EINTR) {
			set_error(h, kErrSystem, false, "select()");
			return -1;
		}
	}
}

void cut_input(qelmc_t *h, uint64_t at, uint64_t len)
{
	memmove(h->inbuf + at, h->inbuf + at + len, h->in_len - at - len);
	h->in_len -= len;
}

char *read_event(qelmc_t *h, bool wait)
{
	char *line = read_line(h);
	if (line)
		return line;
	// After a failure the buffered input is gone or cannot grow: reading on
	// would hand out the rest of a line as if it were a whole one. Callers
	// clear errcode before they read, so any code here is a fresh failure.
	if (h->errcode != 0 || !wait)
		return nullptr;
	if (wait_for(h->sock, Wait::readable) >= 0)
		return read_line(h);
	if (errno != EINTR)
		set_error(h, kErrSystem, false, "select()");
	return nullptr;
}

// Writes the whole text. The socket is nonblocking, so a long command may
// go out in several pieces; each waits until the socket takes more.
int send_string(qelmc_t *h, const char *text)
{
	if (link_of(h) != link_state::up) {
		report_not_connected(h);
		return -1;
	}
	size_t len = strlen(text);
	size_t done = 0;
	do {
		if (wait_for(h->sock, Wait::writable) < 0) {
			if (errno == EINTR)
				continue;
			set_error(h, kErrSystem, false, "select()");
			return -1;
		}
		ssize_t n = write_some(h->sock, text + done, len - done);
		if (n >= 0) {
			done += size_t(n);
			continue;
		}
		if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
			continue;
		unsigned code = kErrSystem;
		if (connection_broke(errno)) {
			mark_lost(h);
			code |= QELMC_ERR_LOST_CONNECTION;
		}
		set_error(h, code, false, "write()");
		return -1;
	} while (done < len);
	return 0;
}
