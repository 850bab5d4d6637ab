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
#include <iterator>
#include <thread>

#include "tool_test.h"

namespace {

using namespace std::chrono_literals;

// The spinner's frames, one after the other, over and over.
const std::string kCycle = "-|/-\\|/";

// The first two frames, as a terminal gets them.
const std::string kFirstFrames = "\r-\r|";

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

// The state letter of /proc/PID/stat: 'S' while the process sleeps.
char process_state(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	size_t end_of_name = stat.rfind(')');
	return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ?
	    '?' : stat[end_of_name + 2];
}

// Waits until the tool sleeps. Once the daemon has its command, the one
// place where the tool sleeps is the wait for the verdict.
bool await_sleep(pid_t pid)
{
	auto deadline = std::chrono::steady_clock::now() + kPatience;
	while (process_state(pid) != 'S') {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(1ms);
	}
	return true;
}

// The frames at the start of what a terminal got, taken off the text.
struct Frames {
	size_t count = 0;
	bool in_order = true;  // each the one after the last in the cycle
};

Frames take_frames(std::string *text)
{
	Frames f;
	while (text->size() >= 2 && (*text)[0] == '\r' &&
	    kCycle.find((*text)[1]) != std::string::npos) {
		if ((*text)[1] != kCycle[f.count % kCycle.size()])
			f.in_order = false;
		f.count++;
		text->erase(0, 2);
	}
	return f;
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
				EXPECT_TRUE(tool.await_err(kFirstFrames)) << "no spinner";
			else
				EXPECT_TRUE(await_sleep(tool.pid())) << "no wait";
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
		Frames f = take_frames(&rest);
		EXPECT_GE(f.count, 2u) << e.name;
		EXPECT_TRUE(f.in_order) << e.name << ": " << r.err;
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

// Data that comes in many small pieces wakes the tool each time, but the
// spinner keeps its pace, and off a terminal nothing is drawn.
TEST_F(SpinnerTest, TurnsAtMostOneFrameATenthOfASecondWhateverArrives)
{
	std::string events;
	for (int i = 0; i < 10; i++)
		events += "M:dev=/dev/null:mntpt=/media/null\n";
	daemon.greet(kDevices).await_lines(1).trickle(events).pause(300ms).trickle(events)
	    .send("O:mntpt=/media/null\n")
	    .next_client().greet(kDevices).await_lines(1).trickle(events)
	    .send("O:mntpt=/media/null\n");
	daemon.start();
	for (bool terminal : {true, false}) {
		e2e::RunOptions options;
		options.stderr_terminal = terminal;
		auto began = std::chrono::steady_clock::now();
		auto r = run({"-m", "/dev/null"}, options);
		auto elapsed = std::chrono::steady_clock::now() - began;
		Frames f = take_frames(&r.err);
		EXPECT_EQ(r.status, 0) << terminal;
		EXPECT_EQ(r.err, terminal ? "\r" : "") << terminal;
		EXPECT_TRUE(f.in_order) << terminal;
		EXPECT_LE(f.count, size_t(elapsed / 100ms) + 1) << terminal;
		EXPECT_GE(f.count, terminal ? 1u : 0u);
	}
}

// Off a terminal there is nothing to draw, so without data the tool does not
// wake at all. (Should it wake, the test sees it only if that happens while
// it looks; a tool that behaves passes whatever the timing.)
TEST_F(SpinnerTest, OffATerminalTheToolSleepsUntilDataComes)
{
	HandPlayedDaemon d;
	e2e::Child tool = start({"-m", "/dev/null"});
	ASSERT_TRUE(d.greet(kDevices));
	EXPECT_NE(d.command(), "");
	ASSERT_TRUE(await_sleep(tool.pid()));
	long switches = voluntary_switches(tool.pid());
	std::this_thread::sleep_for(300ms);
	EXPECT_EQ(voluntary_switches(tool.pid()), switches);
	d.send("O:mntpt=/media/null\n");
	auto r = tool.wait();
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
}

}  // namespace
