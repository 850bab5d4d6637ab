/*
 * Starts each duzed-sim as a child process whose socket, control socket and mount directory lie in
 * a fresh temporary directory, and returns only once the socket file is a socket. running_sim owns
 * the child and the directory: stop sends SIGTERM and collects the result, restart stops and then
 * starts again with a new setup on the same paths, and the destructor stops a child still running,
 * prints its log if the test failed, and deletes the directory. sim_client holds one Unix stream
 * connection and a byte buffer that fill appends to; read_line, read_greeting and closed_by_peer
 * all consume that buffer, so lines come back in arrival order. Errors are recorded with
 * ADD_FAILURE instead of aborting, so a test goes on after one.
 */
#include "sim_harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace simtest {

using std::chrono::steady_clock;

// Generous, so a loaded machine never fails a test; a working simulator
// answers in milliseconds.
constexpr auto patience = std::chrono::seconds(20);

std::string sim_program()
{
	// DUZED_SIM_PATH must be defined when this file is compiled.
	return DUZED_SIM_PATH;
}

static std::string make_temp_dir()
{
	// mkdtemp replaces the X's in place, so the array holds the new name.
	char pattern[] = "/tmp/duzed-sim-test.XXXXXX";
	if (!mkdtemp(pattern)) {
		ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
		// Falls back to /tmp so paths stay usable; the test is already marked failed.
		return "/tmp";
	}
	return pattern;
}

// The simulator gives its socket its name only once it listens, so the
// file appearing means it accepts connections.
static bool wait_for_socket(const std::string &path)
{
	auto deadline = steady_clock::now() + patience;
	struct stat st;
	// stat follows links; the loop ends only when a socket stands at the path.
	while (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
		if (steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

running_sim::running_sim(const sim_setup &setup) : dir_(make_temp_dir())
{
	start(setup);
}

void running_sim::start(const sim_setup &setup)
{
	std::vector<std::string> args{"-v", "-s", socket_path(), "-d", mount_dir(), "-c", control_path()};
	if (!setup.scenario.empty()) {
		std::string file = dir_ + "/test.scenario";
		std::ofstream(file) << setup.scenario;
		// The file is rewritten on each start, so a restart replaces the previous scenario.
		args.insert(args.end(), {"-f", file});
	}
	args.insert(args.end(), setup.extra_args.begin(), setup.extra_args.end());
	if (setup.launcher.empty()) {
		child_ = std::make_unique<e2e::Child>(sim_program(), args);
	} else {
		// For a launcher {L, a, b} the child runs L a b, then the simulator path, then the
		// simulator's arguments.
		args.insert(args.begin(), sim_program());
		args.insert(args.begin(), setup.launcher.begin() + 1, setup.launcher.end());
		child_ = std::make_unique<e2e::Child>(setup.launcher.front(), args);
	}
	// A time-out only records a failure; the child keeps running until the destructor stops it.
	if (!wait_for_socket(socket_path()))
		ADD_FAILURE() << "duzed-sim did not start listening on " << socket_path();
}

running_sim::~running_sim()
{
	if (child_) {
		e2e::RunResult r = stop();
		// stop's result carries stderr, printed only when the test has already failed.
		if (::testing::Test::HasFailure())
			std::cerr << "duzed-sim log:\n" << r.err;
	}
	std::error_code ignored;
	// The error_code overload keeps removal errors from throwing out of the destructor.
	std::filesystem::remove_all(dir_, ignored);
}

e2e::RunResult running_sim::stop()
{
	if (!child_)
		return {};
	kill(child_->pid(), SIGTERM);
	e2e::RunResult r = child_->wait();
	// Clearing child_ makes further stops return an empty result and lets the destructor skip its
	// stop.
	child_.reset();
	return r;
}

e2e::RunResult running_sim::restart(const sim_setup &setup)
{
	e2e::RunResult r = stop();
	start(setup);
	return r;
}

e2e::RunResult running_sim::control(const std::vector<std::string> &words) const
{
	std::vector<std::string> args{"-c", control_path()};
	args.insert(args.end(), words.begin(), words.end());
	return e2e::run(sim_program(), args);
}

sim_client::sim_client(const std::string &socket_path)
{
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
	fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
	// A failure is recorded but the object remains, so later reads and sends fail on their own.
	if (fd_ == -1 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
		ADD_FAILURE() << "connect(" << socket_path << "): " << std::strerror(errno);
}

sim_client::~sim_client()
{
	disconnect();
}

void sim_client::disconnect()
{
	if (fd_ != -1)
		close(fd_);
	// Resetting to -1 keeps the destructor from closing the descriptor a second time.
	fd_ = -1;
}

void sim_client::send(std::string_view text)
{
	while (!text.empty()) {
		// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; the loop
		// resends what a partial send left.
		ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			ADD_FAILURE() << "send: " << std::strerror(errno);
			return;
		}
		text.remove_prefix(static_cast<size_t>(n));
	}
}

// Waits within the patience for more input and appends it. Returns 1
// when something came, 0 at the end of the connection, -1 on time-out.
int sim_client::fill()
{
	pollfd p{fd_, POLLIN, 0};
	auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(patience).count();
	int ready;
	do
		ready = poll(&p, 1, static_cast<int>(wait));
	while (ready < 0 && errno == EINTR);
	// A poll time-out (0) and a poll error both count as a time-out.
	if (ready <= 0)
		return -1;
	char chunk[65536];
	// A read error is treated like the end of the connection.
	ssize_t n = read(fd_, chunk, sizeof chunk);
	if (n <= 0)
		return 0;
	buffer_.append(chunk, static_cast<size_t>(n));
	return 1;
}

std::string sim_client::read_line()
{
	size_t nl;
	// Bytes after the first newline stay in the buffer for the next call.
	while ((nl = buffer_.find('\n')) == std::string::npos) {
		int got = fill();
		if (got <= 0)
			return std::string(got == 0 ? no_line_closed : no_line_timeout);
	}
	std::string line = buffer_.substr(0, nl);
	buffer_.erase(0, nl + 1);
	return line;
}

std::string sim_client::request(std::string_view command)
{
	send(std::string(command) + "\n");
	return read_line();
}

std::vector<std::string> sim_client::read_greeting()
{
	std::vector<std::string> lines;
	// Both no_line texts begin with "(no line", so a dead connection ends the loop instead of
	// reading forever.
	while (lines.empty() || lines.back() != "=") {
		lines.push_back(read_line());
		if (lines.back().starts_with("(no line"))
			break;
	}
	return lines;
}

bool sim_client::closed_by_peer()
{
	int got;
	// Discards everything received, unread lines included; each chunk restarts the 20-second wait.
	while ((got = fill()) == 1)
		buffer_.clear();
	return got == 0;
}

} // namespace simtest
