/*
 * Stands in for a daemon on one end of a Unix stream socket pair whose other, nonblocking end a
 * handle uses, borrowed through attach or owned after hand_over. say blocks until every byte is
 * written, while heard drains without waiting and adds to everything heard so far. Connection
 * pairs a fresh handle with such a peer.
 */
#include "peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "patience.h"
#include "qelmc_internal.h"

Peer::Peer()
{
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
		throw std::runtime_error("socketpair");
	daemon_fd_ = fds[0];
	client_fd_ = fds[1];
	fcntl(client_fd_, F_SETFL, fcntl(client_fd_, F_GETFL) | O_NONBLOCK);
}

Peer::~Peer()
{
	hang_up();
	if (client_fd_ >= 0)
		close(client_fd_);
}

void Peer::attach(qelmc_t *h)
{
	use_socket(h, client_fd_);
}

void Peer::hand_over(qelmc_t *h)
{
	attach(h);
	block_of(h)->owns_sock = true;
	// The handle closes this end now; -1 keeps the destructor from closing it a second time.
	client_fd_ = -1;
}

void Peer::say(const std::string &bytes)
{
	size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = write(daemon_fd_, bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno != EINTR)
			throw std::runtime_error("peer write");
		if (n > 0)
			done += size_t(n);
	}
}

std::string Peer::heard()
{
	char buf[4096];
	ssize_t n;
	// MSG_DONTWAIT ends the loop once nothing is buffered, and heard_ keeps earlier reads, so each
	// call returns everything since construction.
	while (daemon_fd_ >= 0 && (n = recv(daemon_fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
		heard_.append(buf, size_t(n));
	return heard_;
}

void Peer::stop_talking()
{
	shutdown(daemon_fd_, SHUT_WR);
}

void Peer::stop_listening()
{
	heard();
	shutdown(daemon_fd_, SHUT_RD);
}

void Peer::hang_up()
{
	// Reading first keeps what the client wrote before the close.
	heard();
	vanish();
}

void Peer::vanish()
{
	if (daemon_fd_ < 0)
		return;
	close(daemon_fd_);
	daemon_fd_ = -1;
}

Connection::Connection() : h(qelmc_alloc_handle())
{
	peer.attach(h);
}

Connection::~Connection()
{
	qelmc_free_handle(h);
}

void Connection::greet(const std::string &lines)
{
	// "=\n" ends the device list.
	peer.say(lines + "=\n");
	if (read_device_list(h) != 0)
		throw std::runtime_error(std::string("greeting: ") + h->errmsg);
}

bool wait_readable(int fd)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, int(std::chrono::milliseconds(kPatience).count())) > 0;
}
