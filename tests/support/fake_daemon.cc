#include "fake_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "e2e.h"

using Clock = std::chrono::steady_clock;

// How long pump() goes on: for ever, until a fixed time, or while things
// make progress. over() says it has run out; timeout() how long poll may
// block, in milliseconds (-1: for ever).
namespace {

struct Forever {
	bool over() { return false; }
	int timeout() { return -1; }
};

struct Until {
	Clock::time_point end;
	bool over() { return Clock::now() >= end; }
	int timeout()
	{
		auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
		return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
	}
};

struct WhileMoving {
	explicit WhileMoving(progress::Sign own = {})
	    : stall(FakeDaemon::kPatience, std::move(own))
	{
	}
	progress::Stall stall;
	bool over() { return stall.stalled(); }
	int timeout() { return static_cast<int>(stall.next_look().count()); }
};

}  // namespace

struct FakeDaemon::Client {
	int fd = -1;
	std::string received;
	std::thread thread;
};

FakeDaemon::FakeDaemon(std::string path) : path_(std::move(path))
{
	scripts_.emplace_back();
}

FakeDaemon::~FakeDaemon()
{
	stop();
}

void FakeDaemon::stop()
{
	if (listen_fd_ < 0)
		return;
	// One byte that nobody reads keeps the pipe readable for every thread.
	char wake = 0;
	(void)!write(stop_pipe_[1], &wake, 1);
	acceptor_.join();
	for (auto &c : clients_) {
		c->thread.join();
		std::lock_guard lock(mu_);
		if (c->fd >= 0)
			close(c->fd);
		c->fd = -1;
	}
	std::lock_guard lock(mu_);
	unlink(path_.c_str());
	close(listen_fd_);
	listen_fd_ = -1;
	close(stop_pipe_[0]);
	close(stop_pipe_[1]);
}

FakeDaemon::Script &FakeDaemon::building() { return scripts_.back(); }

FakeDaemon &FakeDaemon::greet(const std::vector<std::string> &devices)
{
	std::string bytes;
	for (const auto &line : devices)
		bytes += line + "\n";
	return send(bytes + "=\n");
}

FakeDaemon &FakeDaemon::send(std::string bytes)
{
	building().push_back({Step::kSend, std::move(bytes), {}, 0});
	return *this;
}

FakeDaemon &FakeDaemon::trickle(std::string bytes)
{
	building().push_back({Step::kTrickle, std::move(bytes), {}, 0});
	return *this;
}

FakeDaemon &FakeDaemon::pause(std::chrono::milliseconds how_long)
{
	building().push_back({Step::kPause, {}, how_long, 0});
	return *this;
}

FakeDaemon &FakeDaemon::await_lines(size_t n)
{
	awaited_ = std::max(awaited_, n);
	building().push_back({Step::kAwait, {}, {}, n});
	return *this;
}

FakeDaemon &FakeDaemon::reply(const std::string &line)
{
	return await_lines(awaited_ + 1).send(line + "\n");
}

FakeDaemon &FakeDaemon::hang_up()
{
	building().push_back({Step::kHangUp, {}, {}, 0});
	return *this;
}

FakeDaemon &FakeDaemon::next_client()
{
	scripts_.emplace_back();
	awaited_ = 0;
	return *this;
}

static void fail_setup(const std::string &what, const std::string &path)
{
	ADD_FAILURE() << "fake daemon: " << what << "(" << path
	    << "): " << std::strerror(errno);
}

// Paths below /run belong to the system's daemons; a test may only replace
// them inside its own private /run.
static bool system_path(const std::string &path)
{
	return path.starts_with("/run/") || path.starts_with("/var/run/");
}

void FakeDaemon::start()
{
	if (system_path(path_) && !e2e::inside_private_run()) {
		ADD_FAILURE() << "fake daemon: refusing to replace " << path_
		    << " outside the test's private /run";
		return;
	}
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	if (path_.size() >= sizeof addr.sun_path) {
		ADD_FAILURE() << "fake daemon: socket path too long: " << path_;
		return;
	}
	std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
	unlink(path_.c_str());
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd < 0)
		return fail_setup("socket", path_);
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
	    listen(fd, 16) != 0) {
		fail_setup("bind/listen", path_);
		close(fd);
		return;
	}
	if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
		fail_setup("pipe2", path_);
		close(fd);
		return;
	}
	listen_fd_ = fd;
	acceptor_ = std::thread(&FakeDaemon::accept_loop, this);
}

void FakeDaemon::accept_loop()
{
	pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
	for (;;) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (fds[1].revents)
			return;
		if (fds[0].revents)
			accept_pending();
	}
}

void FakeDaemon::accept_pending()
{
	std::lock_guard lock(mu_);
	if (listen_fd_ < 0)
		return;
	for (;;) {
		int fd = accept4(listen_fd_, nullptr, nullptr,
		    SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (fd < 0)
			return;
		size_t number = clients_.size();
		const Script *script = &scripts_[std::min(number, scripts_.size() - 1)];
		auto c = std::make_unique<Client>();
		c->fd = fd;
		c->thread = std::thread(&FakeDaemon::serve, this, c.get(), script, number);
		clients_.push_back(std::move(c));
		accepted_++;
		changed_.notify_all();
	}
}

void FakeDaemon::serve(Client *c, const Script *script, size_t number)
{
	for (const Step &step : *script) {
		if (!play(c, step, number))
			return;
	}
	// Keep recording until the client hangs up or the daemon goes away.
	pump(c, Forever{}, [] { return false; });
}

// Plays one step; false when the rest of the script cannot be played.
bool FakeDaemon::play(Client *c, const Step &step, size_t number)
{
	switch (step.kind) {
	case Step::kSend:
		return write_all(c, step.bytes);
	case Step::kTrickle:
		return write_bytewise(c, step.bytes);
	case Step::kPause:
		return pump(c, Until{Clock::now() + step.pause},
			   [] { return false; }) == Pumped::kTimedOut;
	case Step::kAwait: {
		Pumped how = pump(c, WhileMoving{},
		    [&] { return lines_of(c) >= step.lines; });
		if (how == Pumped::kDone || how == Pumped::kStopped)
			return how == Pumped::kDone;
		ADD_FAILURE() << "fake daemon: client " << number << " wrote "
		    << lines_of(c) << " of the " << step.lines
		    << " lines awaited, then "
		    << (how == Pumped::kHungUp ? "hung up" : "went quiet")
		    << "; it wrote: \"" << received(number) << "\"";
		return false;
	}
	case Step::kHangUp: {
		std::lock_guard lock(mu_);
		close(c->fd);
		c->fd = -1;
		return false;
	}
	}
	return false;
}

// Reads what the client writes until done() holds, the limit runs out, the
// client hangs up or the daemon is stopped.
template <typename Limit, typename Done>
FakeDaemon::Pumped FakeDaemon::pump(Client *c, Limit limit, Done done)
{
	for (;;) {
		{
			std::lock_guard lock(mu_);
			if (done())
				return Pumped::kDone;
		}
		if (limit.over())
			return Pumped::kTimedOut;
		pollfd fds[2] = {{c->fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
		if (poll(fds, 2, limit.timeout()) < 0) {
			if (errno == EINTR)
				continue;
			return Pumped::kHungUp;
		}
		// Data and a hang-up are taken before the stop, so a client that has
		// already left is always seen as gone.
		if (!fds[0].revents) {
			if (fds[1].revents)
				return Pumped::kStopped;
			continue;
		}
		char buf[4096];
		ssize_t n = read(c->fd, buf, sizeof buf);
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		std::lock_guard lock(mu_);
		if (n <= 0)
			return done() ? Pumped::kDone : Pumped::kHungUp;
		c->received.append(buf, static_cast<size_t>(n));
		bytes_received_ += static_cast<std::uint64_t>(n);
		changed_.notify_all();
	}
}

bool FakeDaemon::write_all(Client *c, const std::string &bytes)
{
	size_t sent = 0;
	// Bytes that the client takes make room for more: progress too.
	WhileMoving limit([&] { return sent; });
	while (sent < bytes.size()) {
		ssize_t n = ::send(c->fd, bytes.data() + sent, bytes.size() - sent,
		    MSG_NOSIGNAL);
		if (n >= 0) {
			sent += static_cast<size_t>(n);
			continue;
		}
		if (errno != EAGAIN && errno != EINTR)
			return false;  // the client has gone; nothing left to play to
		if (limit.over()) {
			ADD_FAILURE() << "fake daemon: the client read nothing while "
			    "nothing made progress for " << kPatience.count() << " s";
			return false;
		}
		pollfd fds[2] = {{c->fd, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
		if (poll(fds, 2, limit.timeout()) > 0 && fds[1].revents)
			return false;
	}
	return true;
}

// The bytes written to fd that the client has not read yet: a stream
// socket's bytes count against the sender until the receiver has read them,
// and a client that hangs up frees them too. -1 where the system cannot
// tell, or on failure.
static int unread_by_client(int fd)
{
#ifdef SIOCOUTQ
	int unread = 0;
	if (ioctl(fd, SIOCOUTQ, &unread) == 0)
		return unread;
#else
	(void)fd;
#endif
	return -1;
}

bool FakeDaemon::write_bytewise(Client *c, const std::string &bytes)
{
	using namespace std::chrono_literals;
	for (char byte : bytes) {
		if (!write_all(c, std::string(1, byte)))
			return false;
		auto deadline = Clock::now() + kPatience;
		auto nap = std::chrono::microseconds(50us);
		for (;;) {
			int unread = unread_by_client(c->fd);
			if (unread == 0)
				break;
			if (Clock::now() >= deadline) {
				ADD_FAILURE() << "fake daemon: the client read nothing for "
				    << kPatience.count() << " s";
				return false;
			}
			// Where the client's reading cannot be seen, a pause gives
			// it the time to take each byte by itself.
			if (unread < 0)
				nap = 1ms;
			pollfd stop{stop_pipe_[0], POLLIN, 0};
			timespec ts{0, long(std::chrono::nanoseconds(nap).count())};
			if (ppoll(&stop, 1, &ts, nullptr) > 0)
				return false;
			if (unread < 0)
				break;
			nap = std::min<std::chrono::microseconds>(nap * 2, 2ms);
		}
	}
	return true;
}

size_t FakeDaemon::lines_of(const Client *c) const
{
	return static_cast<size_t>(
	    std::count(c->received.begin(), c->received.end(), '\n'));
}

size_t FakeDaemon::connections()
{
	accept_pending();
	std::lock_guard lock(mu_);
	return clients_.size();
}

std::string FakeDaemon::received(size_t client)
{
	std::lock_guard lock(mu_);
	return client < clients_.size() ? clients_[client]->received : "";
}

std::vector<std::string> FakeDaemon::lines(size_t client)
{
	std::string bytes = received(client);
	std::vector<std::string> result;
	size_t start = 0;
	for (size_t nl; (nl = bytes.find('\n', start)) != std::string::npos;
	    start = nl + 1)
		result.push_back(bytes.substr(start, nl - start));
	return result;
}

// Waits until ready() holds, under the lock; false once nothing has made
// progress for kPatience.
template <typename Ready>
bool FakeDaemon::wait_until(Ready ready)
{
	WhileMoving limit;
	std::unique_lock lock(mu_);
	while (!ready()) {
		if (limit.over())
			return false;
		changed_.wait_for(lock, limit.stall.next_look());
	}
	return true;
}

bool FakeDaemon::wait_for_connections(size_t n)
{
	return wait_until([&] { return clients_.size() >= n; });
}

bool FakeDaemon::wait_for_lines(size_t n, size_t client)
{
	return wait_until([&] {
		return client < clients_.size() && lines_of(clients_[client].get()) >= n;
	});
}
