/*
 * Gives a library handle a socket pair whose other end stands in for the daemon, and checks a
 * handle's device list through its public look-ups. Targets construct a FuzzConnection, write the
 * daemon's side with say, collect the client's writes with heard, then end the talk with
 * stop_talking or hang_up. After hang_up the daemon descriptor is -1, so heard returns nothing and
 * later hang_up calls do nothing. check_device_list walks the list once to group records by path,
 * then checks each path, the live count and both iterator modes.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

void fuzz_fail(const char *what)
{
	// Through the sanitizers' own report channel: the runs close stderr
	// to silence the library's warnings.
	std::string text = std::string("fuzz invariant broken: ") + what;
	__sanitizer_report_error_summary(text.c_str());
	abort();
}

namespace {

// A full socket buffer then makes a write fail at once instead of blocking, which say reports as
// false.
void set_nonblocking(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
		fuzz_fail("fcntl(O_NONBLOCK)");
}

}  // namespace

FuzzConnection::FuzzConnection() : h(qelmc_alloc_handle())
{
	int fds[2];
	if (!h || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
		fuzz_fail("handle or socketpair");
	daemon_fd_ = fds[0];
	client_fd_ = fds[1];
	use_socket(h, fds[1]);
	// Room for a whole input written in small pieces, each of which costs
	// the kernel far more than its own length.
	int room = 4 << 20;
	(void)setsockopt(daemon_fd_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
	set_nonblocking(daemon_fd_);
	// Reads on an empty socket return at once instead of waiting.
	set_nonblocking(h->sock);
}

FuzzConnection::~FuzzConnection()
{
	// Does nothing if the target already hung up.
	hang_up();
	close(client_fd_);
	// A reconnect gives the handle a socket of its own.
	if (block_of(h)->owns_sock)
		close(h->sock);
	qelmc_free_handle(h);
}

bool FuzzConnection::say(std::string_view bytes)
{
	while (!bytes.empty()) {
		ssize_t n = write(daemon_fd_, bytes.data(), bytes.size());
		// A short write loops on the remainder; a full buffer gives EAGAIN, which ends the loop
		// with false.
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		bytes.remove_prefix(size_t(n));
	}
	return true;
}

std::string FuzzConnection::heard()
{
	std::string text;
	char buf[4096];
	ssize_t n;
	// MSG_DONTWAIT stops the loop as soon as nothing is waiting.
	while (daemon_fd_ >= 0 && (n = recv(daemon_fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0)
		text.append(buf, size_t(n));
	return text;
}

void FuzzConnection::stop_talking()
{
	shutdown(daemon_fd_, SHUT_WR);
}

void FuzzConnection::hang_up()
{
	if (daemon_fd_ < 0)
		return;
	close(daemon_fd_);
	daemon_fd_ = -1;
}

void greet(FuzzConnection &c, std::string_view lines)
{
	// The "=" line ends the greeting that read_device_list consumes.
	if (!c.say(std::string(lines) + "=\n") || read_device_list(c.h) != 0)
		fuzz_fail("the fixed greeting was not taken");
}

namespace {

struct PathRecords {
	int32_t newest_id = 0;
	const qelmc_dev_t *newest = nullptr;
	const qelmc_dev_t *live = nullptr;
	int live_count = 0;
};

void check_iteration(qelmc_t *h, qelmc_dev_t **devs, int32_t n, bool include_removed)
{
	int32_t pos = 0;
	// Walks backwards because the iterator hands out the newest record first.
	for (int32_t i = n - 1; i >= 0; i--) {
		if (!include_removed && devs[i]->removed)
			continue;
		FUZZ_CHECK(qelmc_next_dev(h, &pos, include_removed) == devs[i]);
	}
	FUZZ_CHECK(qelmc_next_dev(h, &pos, include_removed) == nullptr);
	int32_t negative = -1;
	FUZZ_CHECK(qelmc_next_dev(h, &negative, include_removed) == nullptr);
}

}  // namespace

void check_device_list(qelmc_t *h)
{
	qelmc_dev_t **devs = nullptr;
	int32_t n = qelmc_get_devlist(h, &devs);
	FUZZ_CHECK(n >= 0 && uint64_t(n) == h->ndevs);
	FUZZ_CHECK(n == 0 || devs == h->devs);

	std::unordered_map<std::string, PathRecords> paths;
	for (int32_t i = 0; i < n; i++) {
		const qelmc_dev_t *d = devs[i];
		FUZZ_CHECK(d != nullptr && d->dev != nullptr && d->volid != nullptr);
		// Ids rise along the list, so the last record seen for a path is its newest.
		FUZZ_CHECK(i == 0 || devs[i - 1]->id < d->id);
		FUZZ_CHECK(qelmc_dev_from_id(h, d->id) == d);
		FUZZ_CHECK(!d->mounted || d->mntpt != nullptr);
		FUZZ_CHECK(!(d->cmds & QELMC_CMD_MOUNTABLE) || (d->cmds & QELMC_CMD_MOUNT));
		PathRecords &p = paths[d->dev];
		p.newest_id = d->id;
		p.newest = d;
		if (!d->removed) {
			p.live = d;
			p.live_count++;
		}
	}
	uint64_t live = 0;
	for (const auto &[path, p] : paths) {
		live += uint64_t(p.live_count);
		FUZZ_CHECK(p.live_count <= 1);
		FUZZ_CHECK(p.live == nullptr || p.live == p.newest);
		FUZZ_CHECK(qelmc_dev_from_name(h, path.c_str()) == p.newest);
	}
	// The block's live count must equal the live records summed over all paths.
	FUZZ_CHECK(block_of(h)->live == live);
	if (n > 0) {
		// With ids 3, 5 and 8, ids 2 and 9 must find nothing.
		FUZZ_CHECK(qelmc_dev_from_id(h, devs[0]->id - 1) == nullptr);
		FUZZ_CHECK(qelmc_dev_from_id(h, devs[n - 1]->id + 1) == nullptr);
	}
	FUZZ_CHECK(qelmc_dev_from_id(h, 0) == nullptr);
	FUZZ_CHECK(qelmc_dev_from_name(h, nullptr) == nullptr);
	check_iteration(h, devs, n, true);
	check_iteration(h, devs, n, false);
}
