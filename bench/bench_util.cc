/*
 * Helpers for the benchmarks: a connected socket pair, a full write to a blocking socket, a bare
 * line reader over a growing buffer, a static map of summary figures and a synthetic device
 * greeting. The reader keeps unread bytes at the front of its buffer between calls.
 */
#include "bench_util.h"

#include <err.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qelmc_internal.h"

SocketPair::SocketPair()
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
		err(1, "socketpair()");
	daemon = fds[0];
	client = fds[1];
	// Only the client end is nonblocking; the daemon end blocks, so write_all waits instead of
	// failing.
	fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
}

SocketPair::~SocketPair()
{
	close(daemon);
	close(client);
}

bool write_all(int fd, const std::string &text)
{
	for (size_t done = 0; done < text.size();) {
		ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
		if (n < 0 && errno != EINTR)
			return false;
		if (n > 0)
			done += size_t(n);
	}
	return true;
}

LineSplitter::LineSplitter(int fd)
    : fd_(fd), buf_(static_cast<char *>(malloc(kBufStep))), cap_(kBufStep)
{
	if (!buf_)
		err(1, "malloc()");
}

LineSplitter::~LineSplitter()
{
	free(buf_);
}

const char *LineSplitter::next_line(bool wait)
{
	// Drops the line handed out by the previous call.
	memmove(buf_, buf_ + consumed_, len_ - consumed_);
	len_ -= consumed_;
	consumed_ = 0;
	for (size_t scanned = 0;;) {
		if (auto *nl = static_cast<char *>(memchr(buf_ + scanned, '\n', len_ - scanned))) {
			*nl = '\0';
			consumed_ = size_t(nl - buf_) + 1;
			return buf_;
		}
		// Bytes already scanned hold no newline and are not searched again.
		scanned = len_;
		// Grows only when full without a newline: a 100-byte line grows 64 bytes to 128.
		if (len_ == cap_) {
			char *p = static_cast<char *>(realloc(buf_, cap_ + kBufStep));
			if (!p)
				return nullptr;
			buf_ = p;
			cap_ += kBufStep;
		}
		ssize_t n = read(fd_, buf_ + len_, cap_ - len_);
		if (n > 0) {
			len_ += size_t(n);
			continue;
		}
		// Without wait, EAGAIN returns null and keeps the partial line for the next call.
		if (n == 0 || (errno != EAGAIN && errno != EINTR) || !wait)
			return nullptr;
		fd_set set;
		FD_ZERO(&set);
		FD_SET(fd_, &set);
		select(fd_ + 1, &set, nullptr, nullptr, nullptr);
	}
}

std::map<std::string, double> &summary_figures()
{
	static std::map<std::string, double> figures;
	return figures;
}

std::string device_greeting(int n)
{
	std::string text;
	for (int i = 0; i < n; i++) {
		std::string num = std::to_string(i);
		text += "+:dev=/dev/da" + num + ":type=USBDISK:cmds=mount,unmount:volid=Disk " +
		    num + ":fs=msdosfs\n";
	}
	return text + "=\n";
}
