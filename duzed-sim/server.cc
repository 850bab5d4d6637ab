/*
 * Runs the simulated daemon as one poll loop. Each pass watches the stop pipe, the daemon socket,
 * the optional control socket and every client. It applies the scenario changes that have fallen
 * due, accepts new connections, runs each complete input line, writes queued output, and finally
 * erases closed clients. Daemon clients get the greeting on connecting and then every event.
 * Control clients send add and remove requests and are answered "ok" or "error: ...". drop only
 * closes the descriptor and sets fd to -1; clients_ is compacted only at the end of the pass, so
 * the client references and indexes used during a pass stay valid.
 */
#include "server.h"

#include "log.h"
#include "signals.h"
#include "socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

// Counts daemon clients only; control connections are not limited. A client over the limit gets
// the too-many-connections refusal and is closed.
constexpr size_t max_clients = 128;
// A client that reads nothing while this much waits for it is dropped,
// so that it can neither stall the loop nor eat memory.
constexpr size_t max_pending_output = 1 << 20;

// An fd of -1 marks a dropped client that waits for the erase at the end of the pass.
struct client {
	int fd = -1;
	// Numbers start at 1 and appear only in log lines; log_line(0, ...) is used for broadcasts.
	int number = 0;
	bool control = false;    // a hot-plug request connection
	bool greeted = false;    // has the device list, so it receives events
	bool closing = false;    // close once the output is written
	bool discarding = false; // inside an overlong line, until its "\n"
	// The peer takes nothing more, but what it sent before it went is
	// still read and carried out, up to the end of its input.
	bool deaf = false;
	// Received bytes that do not yet end in a newline.
	std::string in;
	// What waits to be written is out from its byte `sent` on; out is
	// empty when nothing waits. The written front is cut off only now and
	// then: cutting it after each write would move a long greeting's
	// rest, megabytes, for every few kilobytes a slow reader takes.
	std::string out;
	size_t sent = 0;
};

using steady = std::chrono::steady_clock;

class server {
public:
	// config_ keeps a reference, so config must outlive the server. changes must be sorted by
	// delay, because only the front one is watched.
	server(daemon_state &state, std::vector<scheduled_change> changes, const server_config &config)
		: state_(state), changes_(std::move(changes)), config_(config)
	{
	}
	int run(int stop_fd, int listen_fd, int control_fd);

private:
	int poll_timeout() const;
	void apply_due_changes();
	void accept_clients(int listen_fd, bool control);
	void admit(int fd, bool control);
	void read_from(client &c);
	void handle_lines(client &c);
	void run_command(client &c, std::string_view line);
	void run_request(client &c, std::string_view line);
	void deliver(const outcome &o, client *sender);
	void send_line(client &c, const std::string &line);
	void flush(client &c);
	void drop(client &c, const char *why);

	daemon_state &state_;
	std::vector<scheduled_change> changes_;
	// Index of the first change not yet applied.
	size_t next_change_ = 0;
	const server_config &config_;
	// Set when the server is constructed; every delay_seconds is counted from this moment.
	steady::time_point start_ = steady::now();
	std::vector<client> clients_;
	int last_number_ = 0;
};

} // namespace

// Returns -1, meaning wait without limit, once no change remains. Rounding up keeps poll from
// waking before the due time and then spinning: a change due in 0.4 ms waits 1 ms. The clamp
// matters because a delay just under 1e7 s is about 1e10 ms, which is more than INT_MAX.
int server::poll_timeout() const
{
	if (next_change_ >= changes_.size())
		return -1;
	auto due = start_ + std::chrono::duration<double>(changes_[next_change_].delay_seconds);
	auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - steady::now()).count();
	return wait <= 0 ? 0 : static_cast<int>(std::min<long long>(wait, INT_MAX));
}

void server::apply_due_changes()
{
	// A time-out of 0 means "due now", so several changes with the same delay are all applied in
	// one call.
	while (next_change_ < changes_.size() && poll_timeout() == 0) {
		const scheduled_change &change = changes_[next_change_++];
		outcome o;
		std::string error = change.is_add ? state_.add(change.added, o)
		                                  : state_.remove(change.remove_path, o);
		// A change that fails, such as removing a device that is not present, is only logged. The
		// schedule goes on.
		if (!error.empty())
			warn_line("scenario: " + error);
		// A null sender sends the events to every greeted client.
		deliver(o, nullptr);
	}
}

void server::accept_clients(int listen_fd, bool control)
{
	// The listening socket is nonblocking, so this drains the whole backlog and stops at EAGAIN.
	for (;;) {
		int fd = accept(listen_fd, nullptr, nullptr);
		if (fd == -1) {
			int error = errno;
			// Both errors concern only this one attempt, so the loop tries again.
			if (error == EINTR || error == ECONNABORTED)
				continue;
			if (error != EAGAIN && error != EWOULDBLOCK)
				warn_line(std::string("accept: ") + std::strerror(error));
			return;
		}
		admit(fd, control);
	}
}

void server::admit(int fd, bool control)
{
	set_cloexec(fd);
	set_nonblocking(fd);
	size_t served = 0;
	for (const auto &c : clients_)
		served += !c.control;
	if (!control && served >= max_clients) {
		std::string line = refusal(code_too_many_connections) + "\n";
		// A single write made on a nonblocking descriptor; it does not wait, and its result is
		// ignored.
		[[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
		close(fd);
		return;
	}
	client c;
	c.fd = fd;
	c.number = ++last_number_;
	c.control = control;
	if (!control && config_.refuse) {
		// The refused client's input is ignored because closing is set. It is dropped once flush
		// has written the refusal.
		c.out = refusal(code_permission_denied) + "\n";
		c.closing = true;
	} else if (!control) {
		// The greeting goes straight into out. Because greeted is set, events queued later follow
		// it in order.
		c.out = state_.greeting();
		c.greeted = true;
	}
	if (config_.verbose)
		log_line(c.number, control ? "control connection" : "connected");
	clients_.push_back(std::move(c));
}

// One read of at most 4096 bytes per pass. poll reports readiness again as long as data remains,
// so the rest is read in later passes.
void server::read_from(client &c)
{
	char buffer[4096];
	ssize_t n = read(c.fd, buffer, sizeof buffer);
	// End of input (read returning 0, which also follows POLLHUP) or a hard error drops the
	// client.
	if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
		drop(c, "left");
		return;
	}
	if (n < 0 || c.closing)
		return;
	c.in.append(buffer, static_cast<size_t>(n));
	handle_lines(c);
}

void server::handle_lines(client &c)
{
	size_t start = 0;
	// The line views point into c.in, which stays untouched until the erase below. Handling stops
	// as soon as the client is closing or dropped.
	for (size_t nl; !c.closing && c.fd != -1 && (nl = c.in.find('\n', start)) != std::string::npos; start = nl + 1) {
		std::string_view line(c.in.data() + start, nl - start);
		if (c.discarding)
			c.discarding = false; // the overlong line was answered already
		else if (c.control)
			run_request(c, line);
		else
			run_command(c, line);
	}
	// The handled lines are cut off in one erase rather than one erase per line.
	c.in.erase(0, start);
	if (c.closing || c.fd == -1) {
		c.in.clear();
		return;
	}
	// A partial line longer than max_command_length is answered once. Bytes are then thrown away
	// until its newline, and the tail ending at that newline is skipped by the branch above.
	if (!c.discarding && c.in.size() > max_command_length) {
		if (config_.verbose)
			log_line(c.number, "overlong line");
		send_line(c, c.control ? "error: request too long" : refusal(code_command_too_long));
		c.discarding = true;
	}
	// Clearing keeps memory flat while a huge line streams in.
	if (c.discarding)
		c.in.clear();
}

void server::run_command(client &c, std::string_view line)
{
	// The reply goes back to the sender, and any events go to the greeted clients through deliver.
	outcome o = state_.execute(line);
	if (config_.verbose)
		log_line(c.number, printable(line) + " -> " + o.reply);
	deliver(o, &c);
}

void server::run_request(client &c, std::string_view line)
{
	size_t blank = line.find(' ');
	std::string_view word = line.substr(0, blank);
	// The request word is everything up to the first space, and the rest is everything after it.
	// "remove /dev/da0" gives rest "/dev/da0".
	std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
	outcome o;
	std::string error;
	if (word == "add") {
		device d;
		error = parse_device_fields(rest, d);
		if (error.empty())
			error = state_.add(std::move(d), o);
	} else if (word == "remove")
		error = state_.remove(rest, o);
	else
		error = "unknown request (add or remove)";
	if (config_.verbose)
		log_line(c.number, printable(line) + (error.empty() ? " -> ok" : " -> " + error));
	send_line(c, error.empty() ? "ok" : "error: " + error);
	// The sender is null because a control client is never greeted and so never takes events.
	deliver(o, nullptr);
}

// The sender receives its reply first, then the to_all lines like everyone else, but not the
// to_others lines. Clients that are not greeted, are closing or are dropped are skipped.
void server::deliver(const outcome &o, client *sender)
{
	if (sender)
		send_line(*sender, o.reply);
	for (auto &c : clients_) {
		if (!c.greeted || c.closing || c.fd == -1)
			continue;
		if (&c != sender)
			for (const auto &line : o.to_others)
				send_line(c, line);
		for (const auto &line : o.to_all)
			send_line(c, line);
	}
	if (config_.verbose) {
		for (const auto &line : o.to_others)
			log_line(0, "to the others: " + line);
		for (const auto &line : o.to_all)
			log_line(0, "to all: " + line);
	}
	// closing is set only after the sender's lines are queued, so flush still writes them before
	// dropping it.
	if (sender && o.close_sender)
		sender->closing = true;
}

void server::send_line(client &c, const std::string &line)
{
	// A deaf client gets nothing more. Its input is still read, though.
	if (c.fd == -1 || c.deaf)
		return;
	c.out += line;
	c.out += '\n';
	// Only bytes not yet written count toward the limit.
	if (c.out.size() - c.sent > max_pending_output)
		drop(c, "reads nothing, dropped");
}

// Writes until the socket is full or out is empty. The client is dropped only when it was closing
// and everything is written.
void server::flush(client &c)
{
	while (c.sent < c.out.size()) {
		ssize_t n = write(c.fd, c.out.data() + c.sent, c.out.size() - c.sent);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			// Moves at most as much as was written since the last cut.
			if (c.sent > c.out.size() / 2) {
				c.out.erase(0, c.sent);
				c.sent = 0;
			}
			return;
		}
		// SIGPIPE is ignored, so a vanished peer shows up as an error here. The queued output is
		// thrown away below, and the descriptor stays open until read sees the end of its input.
		if (n < 0) {
			c.deaf = true;
			break;
		}
		c.sent += static_cast<size_t>(n);
	}
	c.out.clear();
	c.sent = 0;
	if (c.closing)
		drop(c, "closed");
}

// Can be called more than once. The entry stays in clients_ until the erase at the end of the
// pass.
void server::drop(client &c, const char *why)
{
	if (c.fd == -1)
		return;
	if (config_.verbose)
		log_line(c.number, why);
	close(c.fd);
	c.fd = -1;
}

int server::run(int stop_fd, int listen_fd, int control_fd)
{
	for (;;) {
		// The pollfd list is rebuilt on every pass, and entry i + 3 belongs to clients_[i]. poll
		// ignores a control_fd of -1.
		std::vector<pollfd> fds{{stop_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}, {control_fd, POLLIN, 0}};
		for (const auto &c : clients_)
			fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLIN | POLLOUT), 0});
		if (poll(fds.data(), fds.size(), poll_timeout()) < 0) {
			if (errno == EINTR)
				continue;
			warn_line(std::string("poll: ") + std::strerror(errno));
			return 1;
		}
		// Any event on the stop pipe ends the loop. The pipe is not drained, because the loop is
		// not re-entered.
		if (fds[0].revents)
			return 0;
		apply_due_changes();
		// Clients accepted in this pass have no pollfd entry, so only the first known entries are
		// checked for input.
		size_t known = clients_.size();
		if (fds[1].revents)
			accept_clients(listen_fd, false);
		if (control_fd != -1 && fds[2].revents)
			accept_clients(control_fd, true);
		for (size_t i = 0; i < known; i++) {
			short events = fds[i + 3].revents;
			// POLLHUP and POLLERR are also passed to read_from, whose read then reports the end of
			// input or the error and drops the client.
			if (clients_[i].fd != -1 && (events & (POLLIN | POLLHUP | POLLERR)))
				read_from(clients_[i]);
		}
		// Every client with queued output gets a write attempt, whether or not POLLOUT was
		// reported; a newly admitted client's greeting is tried at once. A full socket just
		// returns EAGAIN.
		for (auto &c : clients_)
			if (c.fd != -1 && !c.out.empty())
				flush(c);
		// This is the only place where clients leave the vector.
		std::erase_if(clients_, [](const client &c) { return c.fd == -1; });
	}
}

int run_server(daemon_state &state, std::vector<scheduled_change> changes, const server_config &config)
{
	// The handlers are set up before any socket file exists, so a stop signal after that point
	// reaches the loop. The files are then removed, instead of the default action ending the
	// process.
	int stop_fd = catch_stop_signals();
	if (stop_fd == -1) {
		warn_line(std::string("pipe: ") + std::strerror(errno));
		return 1;
	}
	std::string error;
	socket_file daemon_file, control_file;
	int listen_fd = listen_unix(config.socket_path, daemon_file, error);
	if (listen_fd == -1) {
		warn_line(error);
		return 1;
	}
	int control_fd = -1;
	// If the control socket fails, the daemon socket file that was already made is removed before
	// returning.
	if (!config.control_path.empty() &&
	    (control_fd = listen_unix(config.control_path, control_file, error)) == -1) {
		warn_line(error);
		remove_own_socket(config.socket_path, daemon_file);
		return 1;
	}
	server s(state, std::move(changes), config);
	int status = s.run(stop_fd, listen_fd, control_fd);
	// Still listening while the files go: a successor that finds them
	// taken refuses to start rather than lose its own to this removal.
	remove_own_socket(config.socket_path, daemon_file);
	if (control_fd != -1)
		remove_own_socket(config.control_path, control_file);
	return status;
}

} // namespace sim
