// The try shell (scripts/try.sh) run as a newcomer runs it, against the
// programs already built: commands given with -c, through a pipe, and the
// interactive bash through a pseudo-terminal. Each test gives the script a
// build directory of its own (links to the built programs), where its work
// directory appears and must be gone afterwards, with no mount or process
// left behind.
#include <dirent.h>
#include <grp.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"

namespace {

namespace fs = std::filesystem;

class TryTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/try-test.XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
		build_ = pattern;
		fs::create_directories(build_ + "/cli");
		fs::create_directories(build_ + "/duzed-sim");
		fs::create_symlink(RADOZ_ODE_PATH, build_ + "/cli/radoz-ode");
		fs::create_symlink(DUZED_SIM_PATH, build_ + "/duzed-sim/duzed-sim");

		e2e::RunResult probe = try_commands("true");
		if (probe.status != 0 && probe.err.find("cannot make a private") != std::string::npos) {
			const char *ci = std::getenv("CI");
			if (ci && std::string(ci) == "true")
				FAIL() << "no namespace for the try shell under CI: " << probe.err;
			GTEST_SKIP() << "the try shell needs root or user namespaces: " << probe.err;
		}
		ASSERT_EQ(probe.status, 0) << probe.err;
	}

	void TearDown() override
	{
		std::error_code ignored;
		fs::remove_all(build_, ignored);
	}

	e2e::RunResult try_commands(const std::string &commands,
	    const std::string &scenario = "") const
	{
		std::vector<std::string> args{TRY_SCRIPT, build_, "-c", commands};
		if (!scenario.empty())
			args.insert(args.begin() + 2, {"-f", scenario});
		return e2e::run("/bin/sh", args);
	}

	// The script's work directory is gone, and no mount and no process of
	// the namespace names it.
	void expect_nothing_left() const
	{
		std::vector<std::string> left;
		for (const auto &entry : fs::directory_iterator(build_))
			left.push_back(entry.path().filename().string());
		std::sort(left.begin(), left.end());
		EXPECT_EQ(left, (std::vector<std::string>{"cli", "duzed-sim"}));

		std::ifstream mounts("/proc/self/mountinfo");
		std::stringstream text;
		text << mounts.rdbuf();
		EXPECT_EQ(text.str().find(build_), std::string::npos) << text.str();
		EXPECT_EQ(processes_naming(build_), std::vector<std::string>{});
	}

	static std::vector<std::string> processes_naming(const std::string &text)
	{
		std::vector<std::string> found;
		for (const auto &entry : fs::directory_iterator("/proc")) {
			// A process that ends meanwhile, any process of the machine,
			// fails the read (ESRCH): it names nothing any more.
			std::string cmdline;
			int fd = open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
			char chunk[4096];
			for (ssize_t n; fd >= 0 && (n = read(fd, chunk, sizeof chunk)) > 0;)
				cmdline.append(chunk, static_cast<size_t>(n));
			if (fd >= 0)
				close(fd);
			std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
			if (cmdline.find(text) != std::string::npos &&
			    entry.path().filename() != std::to_string(getpid()))
				found.push_back(entry.path().filename().string() + ": " + cmdline);
		}
		return found;
	}

	std::string build_;
};

TEST_F(TryTest, CommandsRunInTheSetUpAndTheirStatusComesBack)
{
	struct row {
		std::string commands;
		int status;
		std::string out; // a line of the output; empty: no output
	};
	std::vector<row> rows{
		{"radoz-ode -l && radoz-ode -m /dev/da0 && radoz-ode -l", 0,
		 "dev=/dev/da0:volid=STICK:fsname=msdosfs:mntpt=/run/duzed-media/STICK:type=usbdisk\n"},
		// The node is there by the time the stick is announced.
		{"plug add dev=/dev/da1:type=USBDISK:volid=NEW:fs=msdosfs && radoz-ode -m /dev/da1 &&"
		 " radoz-ode -l", 0, "dev=/dev/da1:volid=NEW:fsname=msdosfs:mntpt=/run/duzed-media/NEW:type=usbdisk\n"},
		// A listener left running, named by the build directory.
		{"radoz-ode -L add echo " + build_ + " \\; >/dev/null & radoz-ode -m /dev/da0; exit 7", 7, ""},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.commands);
		e2e::RunResult result = try_commands(r.commands);
		EXPECT_EQ(result.status, r.status) << result.err;
		EXPECT_EQ(result.err, ""); // the script says nothing of its own
		if (!r.out.empty()) {
			EXPECT_EQ(result.out.rfind("dev=", 0), 0u) << result.out;
			EXPECT_NE(result.out.find(r.out), std::string::npos) << result.out;
		}
		expect_nothing_left();
	}
	// The home is private; the user's own stays in sight as REAL_HOME.
	e2e::RunResult homes = try_commands(
	    "getent passwd \"$(id -u)\" | cut -d: -f6; echo \"$HOME\"; cd \"$REAL_HOME\" && pwd");
	std::string home = homes.out.substr(0, homes.out.find('\n'));
	const char *real_home = std::getenv("HOME");
	EXPECT_EQ(homes.out, home + "\n" + home + "\n" + (real_home ? real_home : getpwuid(getuid())->pw_dir) + "\n");
	EXPECT_EQ(home.rfind(build_ + "/try.", 0), 0u) << home;
}

// Any form of plug but "add FIELDS" and "remove PATH" gets its usage.
TEST_F(TryTest, OtherFormsOfPlugGetItsUsage)
{
	for (const char *plug : {"plug", "plug attach /dev/da1", "plug add", "plug remove /dev/da0 /dev/da1"}) {
		SCOPED_TRACE(plug);
		e2e::RunResult r = try_commands(plug);
		EXPECT_EQ(r.err, "usage: plug add dev=PATH:type=TYPE[:key=value...]\n"
		                 "       plug remove PATH\n");
		EXPECT_EQ(r.status, 2);
	}
}

// The script run again from inside, with or without the try shell's
// environment, says so instead of failing halfway.
TEST_F(TryTest, InsideATryShellItStartsNoOther)
{
	for (const char *prefix : {"", "env -i "}) {
		SCOPED_TRACE(prefix);
		e2e::RunResult r = try_commands(std::string(prefix) + "/bin/sh " TRY_SCRIPT " " + build_);
		EXPECT_EQ(r.err, "try: already inside a try shell; leave it with exit to start another\n");
		EXPECT_EQ(r.status, 1);
	}
	expect_nothing_left();
}

// A shell on a pseudo-terminal, as a person at a terminal has it.
class terminal_session {
public:
	// As another user (uid and gid the same number) the shell starts in /,
	// where any user may be.
	explicit terminal_session(const std::vector<std::string> &argv, uid_t uid = getuid())
	{
		master_ = posix_openpt(O_RDWR | O_NOCTTY);
		if (master_ == -1 || grantpt(master_) != 0 || unlockpt(master_) != 0)
			return;
		std::string slave_name = ptsname(master_);
		pid_ = fork();
		if (pid_ == 0) {
			setsid();
			int slave = open(slave_name.c_str(), O_RDWR);
			ioctl(slave, TIOCSCTTY, 0);
			dup2(slave, 0);
			dup2(slave, 1);
			dup2(slave, 2);
			if (uid != getuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 ||
			    setuid(uid) != 0 || chdir("/") != 0))
				_exit(126);
			std::vector<char *> args;
			for (const auto &a : argv)
				args.push_back(const_cast<char *>(a.c_str()));
			args.push_back(nullptr);
			setenv("TERM", "xterm", 1);
			execv(args[0], args.data());
			_exit(127);
		}
	}

	~terminal_session()
	{
		if (pid_ > 0 && !reaped_) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		if (master_ != -1)
			close(master_);
	}

	bool started() const { return master_ != -1 && pid_ > 0; }

	void type(const std::string &keys)
	{
		[[maybe_unused]] ssize_t n = write(master_, keys.data(), keys.size());
	}

	// Reads until what came since the last call holds text; false when the
	// terminal closes first or nothing comes for kPatience.
	bool await(const std::string &text)
	{
		size_t from = seen_;
		for (;;) {
			size_t at = screen_.find(text, from);
			if (at != std::string::npos) {
				seen_ = at + text.size();
				return true;
			}
			pollfd p{master_, POLLIN, 0};
			int ready = poll(&p, 1, static_cast<int>(kPatience.count() * 1000));
			if (ready <= 0)
				return false;
			char buffer[4096];
			ssize_t n = read(master_, buffer, sizeof buffer);
			if (n <= 0)
				return false;
			screen_.append(buffer, static_cast<size_t>(n));
		}
	}

	// The exit status, once the terminal has closed and the shell ended;
	// -1 when it goes on.
	int wait_for_exit()
	{
		while (await("\n(the terminal never says this)")) {
		}
		// The terminal closes as the shell exits, a moment before the
		// shell can be reaped.
		int status = 0;
		auto deadline = std::chrono::steady_clock::now() + kPatience;
		while (waitpid(pid_, &status, WNOHANG) != pid_) {
			if (std::chrono::steady_clock::now() >= deadline)
				return -1;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		reaped_ = true;
		return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	}

	const std::string &screen() const { return screen_; }

private:
	int master_ = -1;
	pid_t pid_ = -1;
	bool reaped_ = false;
	std::string screen_;
	size_t seen_ = 0;
};

// A scenario's devices stand in for the built-in set, nodes included.
TEST_F(TryTest, ScenarioFileGivesTheDevices)
{
	std::string scenario = build_ + "/one-stick.scn";
	std::ofstream(scenario) << "device dev=/dev/da7:type=USBDISK:volid=SEVEN:fs=msdosfs\n";
	e2e::RunResult r = try_commands("radoz-ode -m /dev/da7 && radoz-ode -l", scenario);
	EXPECT_EQ(r.out, "dev=/dev/da7:volid=SEVEN:fsname=msdosfs:mntpt=/run/duzed-media/SEVEN:type=usbdisk\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	fs::remove(scenario);
	expect_nothing_left();
}

// restart-sim starts the simulator anew, as a daemon restarts: mounts and
// plugs undone, with the devices of another scenario if given, and those
// of that one from then on. A listener with -r outlives it and hears what
// changed.
TEST_F(TryTest, RestartSimStartsTheSimulatorAnewBesideWhatRuns)
{
	std::string one = build_ + "/one.scn", other = build_ + "/other.scn";
	std::ofstream(one) << "device dev=/dev/da7:type=USBDISK:volid=SEVEN:fs=msdosfs\n";
	std::ofstream(other) << "device dev=/dev/da8:type=USBDISK:volid=EIGHT:fs=msdosfs\n";
	// Waits until the simulators have greeted n clients in all.
	const std::string clients = "until [ \"$(grep -c ': connected$' \"$TRY_LOG\")\" -ge $1 ];"
	    " do sleep 0.05; done";
	e2e::RunResult r = try_commands(
	    "clients() { " + clients + "; }; "
	    "radoz-ode -m /dev/da7 && restart-sim && radoz-ode -l && "
	    "radoz-ode -r -L add echo 'came: %d' \\; -L remove echo 'gone: %d' \\;"
	    " >\"$HOME/heard\" 2>&1 & clients 3 && restart-sim " + other +
	    " && until grep -q came \"$HOME/heard\"; do sleep 0.05; done && radoz-ode -l &&"
	    " kill $! && cat \"$HOME/heard\"", one);
	EXPECT_EQ(r.out,
	    "restart-sim: duzed-sim runs anew, with " + one + "\n"
	    "dev=/dev/da7:volid=SEVEN:fsname=msdosfs:type=usbdisk\n"
	    "restart-sim: duzed-sim runs anew, with " + other + "\n"
	    "dev=/dev/da8:volid=EIGHT:fsname=msdosfs:type=usbdisk\n"
	    "radoz-ode: Lost connection Error: read_event(): Lost connection to DUZED;"
	    " waiting for duzed\n"
	    "radoz-ode: Connected to duzed again\n"
	    "gone: /dev/da7\n"
	    "came: /dev/da8\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);

	e2e::RunResult wrong = try_commands("restart-sim " + one + " " + other + "; echo $?; "
	    "restart-sim " + build_ + "/missing.scn; echo $?; radoz-ode -l | grep -c dev=");
	EXPECT_EQ(wrong.err, "usage: restart-sim [SCENARIO]\n"
	    "restart-sim: cannot read the scenario " + build_ + "/missing.scn\n");
	EXPECT_EQ(wrong.out, "2\n1\n13\n") << "the simulator goes on as it was";
	fs::remove(one);
	fs::remove(other);
	expect_nothing_left();
}

TEST_F(TryTest, AtATerminalItGreetsCompletesDevicesAndLeavesNothingBehind)
{
	terminal_session shell({"/bin/sh", TRY_SCRIPT, build_});
	ASSERT_TRUE(shell.started());
	ASSERT_TRUE(shell.await("Leave with exit")) << shell.screen();
	ASSERT_TRUE(shell.await("[radoz-ode try]")) << shell.screen();

	// Two tabs list the candidates: every device, the phones' included.
	shell.type("radoz-ode -m /dev/\t\t");
	EXPECT_TRUE(shell.await("ugen0.3")) << shell.screen();
	EXPECT_NE(shell.screen().find("ada0p3"), std::string::npos) << shell.screen();
	shell.type("\x15"); // Ctrl-U: the line is cleared

	shell.type("radoz-ode -a &\n");
	ASSERT_TRUE(shell.await("[radoz-ode try]")) << shell.screen();
	shell.type("exit\n");
	EXPECT_EQ(shell.wait_for_exit(), 0) << shell.screen();
	expect_nothing_left();
}

// Whether uid may read the script and run the programs, as the try shell
// needs.
bool reachable_by(uid_t uid)
{
	pid_t pid = fork();
	if (pid == 0) {
		bool ok = setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 &&
		    access(TRY_SCRIPT, R_OK) == 0 && access(RADOZ_ODE_PATH, X_OK) == 0 &&
		    access(DUZED_SIM_PATH, X_OK) == 0;
		_exit(ok ? 0 : 1);
	}
	int status = 0;
	return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
	    WEXITSTATUS(status) == 0;
}

// The prompt ends in "#" for root alone: anyone else is uid 0 only in the
// shell's user namespace, and the greeting says so. As root, the shell is
// also tried as nobody.
TEST_F(TryTest, ThePromptShowsRootToRootAlone)
{
	std::vector<uid_t> users{getuid()};
	if (getuid() == 0)
		users.push_back(65534);
	for (uid_t uid : users) {
		SCOPED_TRACE("uid " + std::to_string(uid));
		if (uid != getuid()) {
			if (!reachable_by(uid))
				GTEST_SKIP() << "uid " << uid << " cannot reach the script and the programs";
			ASSERT_EQ(chown(build_.c_str(), uid, uid), 0) << std::strerror(errno);
		}
		terminal_session shell({"/bin/sh", TRY_SCRIPT, build_}, uid);
		ASSERT_TRUE(shell.started());
		shell.await("[radoz-ode try] ");
		shell.type("exit\n");
		int status = shell.wait_for_exit();
		const std::string &screen = shell.screen();
		if (uid != getuid() && screen.find("cannot make a private") != std::string::npos)
			GTEST_SKIP() << "no user namespace for uid " << uid << ": " << screen;
		EXPECT_EQ(status, 0) << screen;
		size_t prompt = screen.rfind("[radoz-ode try] ");
		ASSERT_NE(prompt, std::string::npos) << screen;
		std::string line = screen.substr(prompt, screen.find("exit", prompt) - prompt);
		EXPECT_EQ(line.substr(line.size() - 2), uid == 0 ? "# " : "$ ") << line;
		EXPECT_EQ(screen.find("id says root") != std::string::npos, uid != 0) << screen;
		expect_nothing_left();
	}
}

} // namespace
