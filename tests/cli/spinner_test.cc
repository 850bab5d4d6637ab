// The spinner is for a person at a terminal: there it turns while the tool
// waits for the verdict, and the verdict starts over it. A standard error
// that a script captures holds the messages alone.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "tool_test.h"

namespace {

using namespace std::chrono_literals;

// One pass of the wait on a terminal.
const std::string kFrames = "\r-\r|\r/\r-\r\\\r|\r/";

const std::vector<std::string> kDevices = {
	"+:dev=/dev/null:type=USBDISK:cmds=mount,unmount,size",
};

// A daemon that the test plays step by step, so that the verdict comes only
// once the test has seen the tool waiting for it.
class HandPlayedDaemon {
public:
	HandPlayedDaemon()
	{
		if (!e2e::inside_private_run()) {
			ADD_FAILURE() << "refusing to replace " << kSocketPath
			    << " outside the test's private /run";
			return;
		}
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::strncpy(addr.sun_path, kSocketPath.c_str(), sizeof addr.sun_path - 1);
		unlink(kSocketPath.c_str());
		listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (listen_fd_ < 0 ||
		    bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
		    listen(listen_fd_, 1) != 0)
			ADD_FAILURE() << "listen on " << kSocketPath << ": " << std::strerror(errno);
	}
	~HandPlayedDaemon()
	{
		hang_up();
		if (listen_fd_ >= 0) {
			close(listen_fd_);
			unlink(kSocketPath.c_str());
		}
	}
	HandPlayedDaemon(const HandPlayedDaemon &) = delete;
	HandPlayedDaemon &operator=(const HandPlayedDaemon &) = delete;

	// Takes the tool's connection and greets it with the devices.
	bool greet(const std::vector<std::string> &devices)
	{
		if (!readable(listen_fd_))
			return false;
		fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		std::string greeting;
		for (const auto &d : devices)
			greeting += d + "\n";
		return fd_ >= 0 && send(greeting + "=\n");
	}
	// The first line that the tool writes, with its "\n"; what came before
	// the end of the patience otherwise.
	std::string command()
	{
		std::string got;
		char c;
		while (got.empty() || got.back() != '\n') {
			if (!readable(fd_) || read(fd_, &c, 1) != 1)
				break;
			got += c;
		}
		return got;
	}
	bool send(const std::string &bytes)
	{
		return fd_ >= 0 &&
		    write(fd_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
	}
	void hang_up()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
	}

private:
	static bool readable(int fd)
	{
		pollfd p{fd, POLLIN, 0};
		auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
		bool ok = fd >= 0 && poll(&p, 1, int(ms.count())) == 1;
		if (!ok)
			ADD_FAILURE() << "the tool did not come or speak within "
			    << kPatience.count() << " s";
		return ok;
	}

	int listen_fd_ = -1;
	int fd_ = -1;
};

// How often the process has given up the processor of its own accord.
long voluntary_switches(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/status");
	const std::string key = "voluntary_ctxt_switches:";
	for (std::string line; std::getline(in, line);)
		if (line.compare(0, key.size(), key) == 0)
			return std::stol(line.substr(key.size()));
	return -1;
}

// Waits until the tool has paused n times more: with nothing to fetch it
// sleeps once per pass of its wait, and does nothing else that blocks.
bool await_pauses(pid_t pid, long n)
{
	long start = voluntary_switches(pid);
	auto deadline = std::chrono::steady_clock::now() + kPatience;
	while (start >= 0 && voluntary_switches(pid) < start + n) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(1ms);
	}
	return start >= 0;
}

// How a wait ends, and what the user sees of it.
struct Ending {
	const char *name;
	std::vector<std::string> args;
	std::string verdict;  // what the daemon says; empty: it hangs up
	int status;
	std::string out;
	std::string message;
};

const Ending kEndings[] = {
	{"Mounted", {"-m", "/dev/null"}, "O:mntpt=/media/null\n", 0, "", ""},
	{"Sized", {"-s", "/dev/null"}, "O:mediasize=8:used=3:free=5\n", 0,
	 "size=8:used=3:free=5\n", ""},
	{"Refused", {"-u", "/dev/null"}, "E:code=260\n", 1, "",
	 "radoz-ode: Error: Device busy\n"},
	{"ConnectionLost", {"-m", "/dev/null"}, "", 1, "",
	 "radoz-ode: Error: read_event(): Lost connection to DUZED\n"},
};

class SpinnerTest : public ToolTest {
protected:
	// Runs the command of the ending and, once the tool is seen waiting,
	// gives it the ending's verdict.
	e2e::RunResult play(const Ending &e, bool terminal)
	{
		HandPlayedDaemon d;
		e2e::RunOptions options;
		options.stderr_terminal = terminal;
		e2e::Child tool = start(e.args, options);
		if (d.greet(kDevices)) {
			EXPECT_NE(d.command(), "");
			if (terminal)
				EXPECT_TRUE(tool.await_err(kFrames)) << "no spinner";
			else
				EXPECT_TRUE(await_pauses(tool.pid(), 10)) << "no wait";
			if (e.verdict.empty())
				d.hang_up();
			else
				d.send(e.verdict);
		}
		return tool.wait();
	}
};

TEST_F(SpinnerTest, TurnsOnATerminalAndTheVerdictStartsOverIt)
{
	for (const Ending &e : kEndings) {
		auto r = play(e, true);
		std::string rest = r.err;
		size_t passes = 0;
		while (rest.compare(0, kFrames.size(), kFrames) == 0) {
			rest.erase(0, kFrames.size());
			passes++;
		}
		EXPECT_GE(passes, 1u) << e.name;
		EXPECT_EQ(rest, "\r" + e.message) << e.name;
		EXPECT_EQ(r.out, e.out) << e.name;
		EXPECT_EQ(r.status, e.status) << e.name;
	}
}

TEST_F(SpinnerTest, CapturedStandardErrorHoldsTheMessagesAlone)
{
	for (const Ending &e : kEndings) {
		auto r = play(e, false);
		EXPECT_EQ(r.err, e.message) << e.name;
		EXPECT_EQ(r.out, e.out) << e.name;
		EXPECT_EQ(r.status, e.status) << e.name;
	}
}

}  // namespace
