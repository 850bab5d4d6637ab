// A duzed-sim of its own for each test, on a socket in a fresh temporary
// directory, and a plain line client to talk to it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "e2e.h"

namespace simtest {

struct sim_setup {
	std::string scenario; // scenario file text; empty: the built-in set
	std::vector<std::string> extra_args;
	// A program and its first arguments that start the simulator, such as
	// a shell that enters a namespace and execs it; empty: started directly.
	std::vector<std::string> launcher{};
};

class running_sim {
public:
	explicit running_sim(const sim_setup &setup = {});
	~running_sim();
	running_sim(const running_sim &) = delete;
	running_sim &operator=(const running_sim &) = delete;

	const std::string &dir() const { return dir_; }
	pid_t pid() const { return child_ ? child_->pid() : -1; }
	std::string socket_path() const { return dir_ + "/duzed.socket"; }
	std::string control_path() const { return dir_ + "/control.socket"; }
	std::string mount_dir() const { return dir_ + "/media"; }

	// Stops it with SIGTERM and returns how it ended, its log included.
	e2e::RunResult stop();
	// Stops it, then starts it again on the same sockets and directories,
	// as set up now; returns how the first one ended.
	e2e::RunResult restart(const sim_setup &setup);

	// A second invocation: duzed-sim -c CONTROL followed by the words.
	e2e::RunResult control(const std::vector<std::string> &words) const;

private:
	void start(const sim_setup &setup);

	std::string dir_;
	std::unique_ptr<e2e::Child> child_;
};

// Text that read_line gives instead of a line.
inline constexpr std::string_view no_line_timeout = "(no line: timed out)";
inline constexpr std::string_view no_line_closed = "(no line: connection closed)";

class sim_client {
public:
	explicit sim_client(const std::string &socket_path);
	~sim_client();
	sim_client(const sim_client &) = delete;
	sim_client &operator=(const sim_client &) = delete;

	void send(std::string_view text);
	// The next line without its "\n", or one of the no_line texts.
	std::string read_line();
	// Sends one command line and reads the next line.
	std::string request(std::string_view command);
	// Every line up to and including "=".
	std::vector<std::string> read_greeting();
	// Reads until the simulator closes the connection; false on time-out.
	bool closed_by_peer();
	void disconnect();

private:
	int fill();
	int fd_ = -1;
	std::string buffer_;
};

// Path of the built simulator.
std::string sim_program();

} // namespace simtest
