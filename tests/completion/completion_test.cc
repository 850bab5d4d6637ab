// The shell completions of radoz-ode, run in real shells: bash with the
// script sourced by itself, bash with the bash-completion package loading it
// on demand, and an interactive zsh on a pseudo-terminal. The tool they call
// is the real one, talking to the device simulator on the daemon's socket
// path in this process's private /run.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "fake_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Words = std::set<std::string>;

const std::string kSocketPath = "/var/run/duzed.socket";

// A program of that name in PATH, or the empty text.
std::string find_program(const std::string &name)
{
	const char *path = std::getenv("PATH");
	std::stringstream dirs(path ? path : "/usr/bin:/bin");
	for (std::string dir; std::getline(dirs, dir, ':');) {
		std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
		if (access(candidate.c_str(), X_OK) == 0)
			return candidate;
	}
	return "";
}

// The main script of the bash-completion package, where a system keeps it.
std::string find_bash_completion()
{
	for (const char *path : {"/usr/share/bash-completion/bash_completion",
		 "/usr/local/share/bash-completion/bash_completion"}) {
		if (access(path, R_OK) == 0)
			return path;
	}
	return "";
}

bool daemon_accepts()
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::strncpy(addr.sun_path, kSocketPath.c_str(), sizeof addr.sun_path - 1);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	bool ok = fd >= 0 &&
	    connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
	if (fd >= 0)
		close(fd);
	return ok;
}

enum class Shell { kBash, kBashLoaded, kZsh };

struct Completion {
	Words words;      // each word offered, whole
	std::string err;  // what the shell wrote to standard error
	int status = -1;
};

class CompletionTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		e2e::require_private_run();
		if (IsSkipped() || HasFatalFailure())
			return;
		std::string tmpl = fs::temp_directory_path() / "radoz-completion.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
		scratch = tmpl;
		media = scratch + "/my media";
		images = scratch + "/images";
		fs::create_directories(scratch + "/home");
		fs::create_directories(images + "/sub");
		std::ofstream(images + "/disk.img");
		std::ofstream(images + "/notes.txt");
		std::ofstream(images + "/sub/inner.img");
		// The installed name of the bash script, where bash-completion
		// looks for the completion of radoz-ode.
		fs::create_directories(scratch + "/share/bash-completion/completions");
		fs::create_symlink(COMPLETION_DIR "/radoz-ode.bash",
		    scratch + "/share/bash-completion/completions/radoz-ode");
	}

	void TearDown() override
	{
		if (sim) {
			kill(sim->pid(), SIGTERM);
			EXPECT_EQ(sim->wait().status, 0);
		}
		if (!scratch.empty())
			fs::remove_all(scratch);
	}

	// Three devices that are not mounted, one mounted below media and the
	// root file system. The floppy and the disk have no label, so the
	// daemon's listing gives them their device paths as labels.
	void start_simulator()
	{
		std::string scenario = scratch + "/devices.scn";
		std::ofstream(scenario)
		    << "device dev=/dev/da0:type=USBDISK:volid=STICK:fs=msdosfs\n"
		    << "device dev=/dev/cd0:type=DVD:volid=HOLIDAY:fs=udf\n"
		    << "device dev=/dev/fd0:type=FLOPPY\n"
		    << "device dev=/dev/da1:type=USBDISK:volid=CAMERA:fs=msdosfs:mntpt=CAMERA\n"
		    << "device dev=/dev/ada0:type=HDD:fs=ufs:mntpt=/\n";
		unlink(kSocketPath.c_str());  // a socket left by an earlier test
		sim = std::make_unique<e2e::Child>(DUZED_SIM_PATH,
		    std::vector<std::string>{"-f", scenario, "-d", media});
		for (auto end = std::chrono::steady_clock::now() + kPatience;
		     !daemon_accepts();) {
			ASSERT_LT(std::chrono::steady_clock::now(), end) << "duzed-sim did not start";
			std::this_thread::sleep_for(10ms);
		}
	}

	// Skips the test when the shell it needs is not installed; under CI,
	// where scripts/install-deps.sh has installed it, fails it instead.
	void require(Shell shell)
	{
		std::string missing;
		if (shell == Shell::kZsh && find_program("zsh").empty())
			missing = "zsh is not installed: its completion is not tested";
		else if (find_program("bash").empty())
			missing = "bash is not installed: its completion is not tested";
		else if (shell == Shell::kBashLoaded && find_bash_completion().empty())
			missing = "bash-completion is not installed: loading on "
			    "demand is not tested";
		if (missing.empty())
			return;
		const char *ci = std::getenv("CI");
		if (ci && std::string(ci) == "true")
			FAIL() << missing;
		GTEST_SKIP() << missing;
	}

	// Completes line, with the cursor at its end, in the images directory.
	// The tool's listing may take the test's whole patience, however slow
	// the build, unless the test gives it less.
	Completion complete(Shell shell, const std::string &line,
	    std::chrono::seconds listing_limit = kPatience)
	{
		e2e::RunOptions options;
		options.cwd = images;
		const char *path = std::getenv("PATH");
		options.env = {std::string("PATH=") + RADOZ_ODE_DIR + ":" + (path ? path : "/usr/bin:/bin"),
		    "HOME=" + scratch + "/home", "BASH_ENV", "ENV",
		    "BASH_COMPLETION_USER_DIR", "XDG_DATA_HOME", "XDG_DATA_DIRS",
		    "RADOZ_ODE_COMPLETION_TIMEOUT=" + std::to_string(listing_limit.count())};
		std::string driver = TEST_DRIVER_DIR;
		Completion c;
		if (shell == Shell::kZsh) {
			std::string result = scratch + "/zsh-offered";
			auto run = e2e::run(find_program("zsh"),
			    {"-f", driver + "/complete.zsh", COMPLETION_DIR, result, line},
			    options);
			c.words = read_lines(result);
			c.err = run.err;
			c.status = run.status;
			return c;
		}
		std::vector<std::string> args{"--norc", "--noprofile", driver + "/complete.bash"};
		if (shell == Shell::kBash)
			args.insert(args.end(), {"sourced", COMPLETION_DIR "/radoz-ode.bash"});
		else
			args.insert(args.end(), {"loaded", find_bash_completion(), scratch + "/share"});
		args.push_back(line);
		auto run = e2e::run(find_program("bash"), args, options);
		std::stringstream out(run.out);
		for (std::string word; std::getline(out, word);)
			c.words.insert(word);
		c.err = run.err;
		c.status = run.status;
		return c;
	}

	static Words read_lines(const std::string &file)
	{
		Words words;
		std::ifstream in(file);
		for (std::string line; std::getline(in, line);)
			words.insert(line);
		return words;
	}

	// "@media@" in a case stands for the simulator's mount-point directory,
	// "@typed-media@" for the same as typed, with its blank escaped, and
	// "@offered-media@" for the same as the shell reports it offered: bash
	// as readline inserts it, quoted, zsh before its own quoting. "@dir@"
	// ends a directory's name: bash shows a '/' after it, zsh adds it as a
	// suffix apart from the word.
	std::string expand(std::string text, Shell shell) const
	{
		std::string typed = media;
		typed.replace(typed.find(' '), 1, "\\ ");
		bool zsh = shell == Shell::kZsh;
		for (auto [name, value] : {std::pair<std::string, std::string>{"@media@", media},
			 {"@typed-media@", typed}, {"@offered-media@", zsh ? media : typed},
			 {"@dir@", zsh ? "" : "/"}}) {
			for (size_t at; (at = text.find(name)) != std::string::npos;)
				text.replace(at, name.size(), value);
		}
		return text;
	}

	void check_cases(Shell shell);
	void check_without_daemon(Shell shell);
	void check_silent_daemon(Shell shell);

	std::string scratch, media, images;
	std::unique_ptr<e2e::Child> sim;
};

struct Case {
	const char *line;
	std::vector<const char *> offered;
	// Only these must be among the words offered (a command name, where
	// the shell offers every command that begins alike).
	bool among = false;
	// Only where the shell completes the arguments of other commands.
	bool needs_other_completions = false;
};

const Words kAllOptions{"-L", "-U", "-V", "-a", "-b", "-e", "-f", "-h", "-i",
    "-l", "-m", "-r", "-s", "-u", "-v"};

const Case kCases[] = {
    // Options: all of them at first, then only those that may be combined
    // with the ones given.
    {"radoz-ode -", {"-L", "-U", "-V", "-a", "-b", "-e", "-f", "-h", "-i",
	 "-l", "-m", "-r", "-s", "-u", "-v"}},
    {"radoz-ode -a -", {"-L", "-U", "-b", "-r"}},
    {"radoz-ode -a -b da0 -", {"-L", "-U", "-b", "-r"}},
    {"radoz-ode -r -", {"-L", "-U", "-a", "-b"}},
    {"radoz-ode -a -r -", {"-L", "-U", "-b"}},
    {"radoz-ode -u -", {"-f"}},
    {"radoz-ode -f -", {"-e", "-u"}},
    {"radoz-ode -m -", {}},
    {"radoz-ode -l -", {}},
    {"radoz-ode -V -", {}},
    // Events, then the command words up to the ";", then options again.
    {"radoz-ode -L ", {"add", "mount", "remove", "unmount"}},
    {"radoz-ode -L un", {"unmount"}},
    {"radoz-ode -Lre", {"-Lremove"}},
    {"radoz-ode -L mount ech", {"echo"}, true},
    {"radoz-ode -L add cat d", {"disk.img"}},
    {"radoz-ode -L add kill -H", {"-HUP"}, false, true},
    {"radoz-ode -L mount echo -m \\; -", {"-L", "-U", "-a", "-b", "-r"}},
    {"radoz-ode -L mount echo ';' -a -", {"-L", "-U", "-b", "-r"}},
    {"radoz-ode -Lmount echo \";\" -", {"-L", "-U", "-a", "-b", "-r"}},
    // Device operands from the daemon's list: -m takes a device that is not
    // mounted, -u a mounted one or its mount point, -e any of them.
    // The root file system's mount point is "/", never "//".
    {"radoz-ode -m ", {"/dev/cd0", "/dev/da0", "/dev/fd0"}},
    {"radoz-ode -m /dev/d", {"/dev/da0"}},
    {"radoz-ode -u ", {"/", "/dev/ada0", "/dev/da1", "@offered-media@/CAMERA"}},
    {"radoz-ode -fu ", {"/", "/dev/ada0", "/dev/da1", "@offered-media@/CAMERA"}},
    {"radoz-ode -u @typed-media@/C", {"@offered-media@/CAMERA"}},
    {"radoz-ode -u '@media@/C", {"'@media@/CAMERA"}},
    {"radoz-ode -e ", {"/", "/dev/ada0", "/dev/cd0", "/dev/da0", "/dev/da1",
	 "/dev/fd0", "@offered-media@/CAMERA"}},
    {"radoz-ode -s ", {"/dev/ada0", "/dev/cd0", "/dev/da0", "/dev/da1", "/dev/fd0"}},
    {"radoz-ode -v 8 ", {"/dev/ada0", "/dev/cd0", "/dev/da0", "/dev/da1", "/dev/fd0"}},
    {"radoz-ode -v8 /dev/c", {"/dev/cd0"}},
    {"radoz-ode -m -- ", {"/dev/cd0", "/dev/da0", "/dev/fd0"}},
    // Nothing where the tool takes no operand, a number or no further word.
    {"radoz-ode ", {}},
    {"radoz-ode -a ", {}},
    {"radoz-ode -v ", {}},
    {"radoz-ode -a -U ", {}},
    {"radoz-ode -m /dev/da0 ", {}},
    {"radoz-ode -V -m ", {}},
    // Blacklist items, one after the other: bare device names, device
    // paths once the item begins with "/", and labels; each device and
    // label once, and none that is on the list already. The daemon's
    // default label, the device path, is no label to offer.
    {"radoz-ode -a -b ", {"ada0", "cd0", "da0", "da1", "fd0", "volid=CAMERA",
	 "volid=HOLIDAY", "volid=STICK"}},
    {"radoz-ode -a -b ad", {"ada0"}},
    {"radoz-ode -a -b ada0,d", {"ada0,da0", "ada0,da1"}},
    {"radoz-ode -a -b ada0,da0,", {"ada0,da0,cd0", "ada0,da0,da1", "ada0,da0,fd0",
	 "ada0,da0,volid=CAMERA", "ada0,da0,volid=HOLIDAY", "ada0,da0,volid=STICK"}},
    {"radoz-ode -a -b /", {"/dev/ada0", "/dev/cd0", "/dev/da0", "/dev/da1", "/dev/fd0"}},
    {"radoz-ode -a -b da0,/dev/", {"da0,/dev/ada0", "da0,/dev/cd0", "da0,/dev/da1",
	 "da0,/dev/fd0"}},
    {"radoz-ode -a -b /dev/fd0,f", {}},
    {"radoz-ode -a -b volid=", {"volid=CAMERA", "volid=HOLIDAY", "volid=STICK"}},
    {"radoz-ode -a -b volid=/", {}},
    {"radoz-ode -a -b volid=H", {"volid=HOLIDAY"}},
    // Labels, as the tool compares them, without regard to case; the
    // "volid=" before them and device names keep theirs.
    {"radoz-ode -a -b volid=st", {"volid=STICK"}},
    {"radoz-ode -a -b da0,volid=hOl", {"da0,volid=HOLIDAY"}},
    {"radoz-ode -a -bvolid=c", {"-bvolid=CAMERA"}},
    {"radoz-ode -a -b VOLID=", {}},
    {"radoz-ode -a -b DA", {}},
    {"radoz-ode -a -b volid=stick,volid=", {"volid=stick,volid=CAMERA",
	 "volid=stick,volid=HOLIDAY"}},
    {"radoz-ode -a -b volid=STICK,/dev/da", {"volid=STICK,/dev/da0",
	 "volid=STICK,/dev/da1"}},
    {"radoz-ode -a -b /dev/da0,volid=S", {"/dev/da0,volid=STICK"}},
    {"radoz-ode -a -bvolid=H", {"-bvolid=HOLIDAY"}},
    {"radoz-ode -a -bc", {"-bcd0"}},
    // Files for a disk image.
    {"radoz-ode -i ", {"disk.img", "notes.txt", "sub@dir@"}},
    {"radoz-ode -i n", {"notes.txt"}},
    {"radoz-ode -i sub/", {"sub/inner.img"}},
};

void CompletionTest::check_cases(Shell shell)
{
	require(shell);
	if (IsSkipped() || HasFatalFailure())
		return;
	ASSERT_NO_FATAL_FAILURE(start_simulator());
	for (const Case &c : kCases) {
		// bash by itself knows no completion of other commands.
		if (c.needs_other_completions && shell == Shell::kBash)
			continue;
		std::string line = expand(c.line, shell);
		SCOPED_TRACE(line);
		Words expected;
		for (const char *word : c.offered)
			expected.insert(expand(word, shell));
		Completion got = complete(shell, line);
		if (c.among) {
			for (const auto &word : expected)
				EXPECT_TRUE(got.words.count(word)) << word << " is not offered";
		} else {
			EXPECT_EQ(got.words, expected);
		}
		EXPECT_EQ(got.err, "");
		EXPECT_EQ(got.status, 0);
	}
}

// The tool fails when no daemon answers: nothing is offered, and nothing of
// its complaint shows.
void CompletionTest::check_without_daemon(Shell shell)
{
	require(shell);
	if (IsSkipped() || HasFatalFailure())
		return;
	for (const char *line : {"radoz-ode -m ", "radoz-ode -u ", "radoz-ode -a -b "}) {
		SCOPED_TRACE(line);
		Completion got = complete(shell, line);
		EXPECT_EQ(got.words, Words{});
		EXPECT_EQ(got.err, "");
		EXPECT_EQ(got.status, 0);
	}
	// Options and files need no daemon.
	EXPECT_EQ(complete(shell, "radoz-ode -").words, kAllOptions);
	EXPECT_EQ(complete(shell, "radoz-ode -i d").words, Words{"disk.img"});
}

// A daemon that accepts the connection and never sends its list: the
// completion gives up on the tool instead of hanging the shell.
void CompletionTest::check_silent_daemon(Shell shell)
{
	require(shell);
	if (IsSkipped() || HasFatalFailure())
		return;
	FakeDaemon daemon(kSocketPath);
	daemon.start();
	Completion got = complete(shell, "radoz-ode -e ", 1s);
	EXPECT_EQ(got.words, Words{});
	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.status, 0);
	EXPECT_TRUE(daemon.wait_for_connections(1)) << "the tool was not asked";
}

TEST_F(CompletionTest, BashSourced) { check_cases(Shell::kBash); }
TEST_F(CompletionTest, BashLoadedOnDemand) { check_cases(Shell::kBashLoaded); }
TEST_F(CompletionTest, Zsh) { check_cases(Shell::kZsh); }

TEST_F(CompletionTest, BashWithoutDaemon) { check_without_daemon(Shell::kBash); }
TEST_F(CompletionTest, BashLoadedWithoutDaemon) { check_without_daemon(Shell::kBashLoaded); }
TEST_F(CompletionTest, ZshWithoutDaemon) { check_without_daemon(Shell::kZsh); }

TEST_F(CompletionTest, BashSilentDaemon) { check_silent_daemon(Shell::kBash); }
TEST_F(CompletionTest, ZshSilentDaemon) { check_silent_daemon(Shell::kZsh); }

}  // namespace

int main(int argc, char **argv)
{
	// The daemon's socket path lies under /run: a private one for this
	// process and the shells it starts, before anything starts a thread.
	e2e::PrivateRun private_run(argc, argv);
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
