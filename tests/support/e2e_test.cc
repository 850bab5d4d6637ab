#include "e2e.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

using e2e::run;

const std::string kShell = "/bin/sh";

TEST(E2eRunnerTest, CapturesBothStreamsAndTheStatusSeparately)
{
	auto r = run(kShell, {"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
	EXPECT_EQ(r.out, "out\n");
	EXPECT_EQ(r.err, "err");
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(r.signal, 0);
}

TEST(E2eRunnerTest, CapturesLargeOutputsCompletely)
{
	auto r = run(kShell, {"-c", "head -c 300000 /dev/zero; "
	    "head -c 200000 /dev/zero >&2; exit 0"});
	EXPECT_EQ(r.out.size(), 300000u);
	EXPECT_EQ(r.err.size(), 200000u);
	EXPECT_EQ(r.status, 0);
}

TEST(E2eRunnerTest, AppliesEnvironmentAndDirectoryWithoutAShell)
{
	e2e::RunOptions options{{"HOME=/nowhere", "E2E_GONE"}, "/"};
	setenv("E2E_GONE", "still here", 1);
	auto r = run(kShell,
	    {"-c", "printf '%s|%s|%s|' \"$0\" \"$HOME\" \"${E2E_GONE-unset}\";"
	    " pwd",
	    "a;b"},  // an argument a shell would have split
	    options);
	unsetenv("E2E_GONE");
	EXPECT_EQ(r.out, "a;b|/nowhere|unset|/\n");
}

TEST(E2eRunnerTest, ReportsTheSignalThatEndedTheProgram)
{
	auto r = run(kShell, {"-c", "kill -TERM $$"});
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.signal, SIGTERM);
}

// A short limit for the tests of limits, longer where sanitizers slow
// everything down.
constexpr std::chrono::seconds kShortLimit = kPatience / 30;

// Lines on standard output, one each tenth of a second, for two limits.
std::string lines_past_the_limit()
{
	return "i=0; while [ $i -lt " + std::to_string(20 * kShortLimit.count()) +
	    " ]; do echo $i; sleep 0.1; i=$((i + 1)); done";
}

// Silent, or redrawing one line of a terminal for ever like a spinner.
TEST(E2eRunnerTest, KillsAProgramThatMakesNoProgressForTheLimitAndFails)
{
	using Clock = std::chrono::steady_clock;
	const std::string lines = "echo one; echo two >&2; echo three; ";
	const std::string silent = lines + "exec sleep 600";
	const std::string spinning = lines +
	    "while :; do printf '\\r|' >&2; sleep 0.05; printf '\\r-' >&2; sleep 0.05; done";
	for (bool terminal : {false, true}) {
		SCOPED_TRACE(terminal ? "spinning on a terminal" : "silent");
		e2e::RunOptions options;
		options.stderr_terminal = terminal;
		e2e::Child c(kShell, {"-c", terminal ? spinning : silent}, options);
		// A wait for text that never comes gives up as well, and the
		// program goes on.
		auto start = Clock::now();
		EXPECT_FALSE(c.await_err("never", kShortLimit));
		EXPECT_GE(Clock::now() - start, kShortLimit);
		e2e::RunResult r;
		start = Clock::now();
		EXPECT_NONFATAL_FAILURE(r = c.wait(kShortLimit),
		    "sh made no progress for " + std::to_string(kShortLimit.count()) +
		    " s and was killed");
		EXPECT_GE(Clock::now() - start, kShortLimit);
		EXPECT_EQ(r.signal, SIGKILL);
		EXPECT_EQ(r.out, "one\nthree\n");
		EXPECT_EQ(r.err.substr(0, 6), terminal ? "two\n\r|" : "two\n");
	}
}

// The limit is on a lack of progress, not on the whole run: the program's
// output, or a sign that the test watches, keeps it going.
TEST(E2eRunnerTest, LetsAProgramRunPastTheLimitWhileThereIsProgress)
{
	namespace fs = std::filesystem;
	auto r = e2e::Child(kShell, {"-c", lines_past_the_limit()}).wait(kShortLimit);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1),
	    std::to_string(20 * kShortLimit.count() - 1) + "\n");

	// Silent until the test has done its own work, for two limits.
	std::string dir = fs::temp_directory_path() / "e2e-progress.XXXXXX";
	ASSERT_NE(mkdtemp(dir.data()), nullptr);
	const std::string go = dir + "/go";
	std::atomic<std::uint64_t> steps{0};
	progress::Watch watched([&] { return steps.load(); });
	e2e::Child silent(kShell, {"-c",
	    "while [ ! -e \"$0\" ]; do sleep 0.01; done; echo done", go});
	std::thread worker([&] {
		auto end = std::chrono::steady_clock::now() + 2 * kShortLimit;
		while (std::chrono::steady_clock::now() < end) {
			steps++;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
		std::ofstream(go) << "";
	});
	r = silent.wait(kShortLimit);
	worker.join();
	fs::remove_all(dir);
	EXPECT_EQ(r.out, "done\n");
	EXPECT_EQ(r.status, 0);
}

// The fields of an entry of the password database.
std::vector<std::string> fields(const std::string &entry)
{
	std::vector<std::string> f{""};
	for (char c : entry) {
		if (c == ':')
			f.emplace_back();
		else
			f.back() += c;
	}
	return f;
}

// The entry with another home directory.
std::string with_home(const std::string &entry, const std::string &home)
{
	std::vector<std::string> f = fields(entry);
	if (f.size() != 7)
		return "(not an entry: " + entry + ")";
	f[5] = home;
	std::string joined = f[0];
	for (size_t i = 1; i < f.size(); i++)
		joined += ":" + f[i];
	return joined;
}

// The program finds the directory as its home in the password database,
// whatever HOME says: its entry is otherwise the same, and the database
// outside the program's namespace stays as it was.
TEST(E2eRunnerTest, ShowsADirectoryAtTheHomeOfThePasswordDatabase)
{
	e2e::require_own_mount_namespace();
	if (IsSkipped() || HasFatalFailure())
		return;
	namespace fs = std::filesystem;
	std::string over = fs::temp_directory_path() / "e2e-home.XXXXXX";
	ASSERT_NE(mkdtemp(over.data()), nullptr);
	std::ofstream(over + "/e2e-home-marker") << "x";
	e2e::RunOptions options;
	options.env = {"HOME=/nowhere"};
	options.home_over = over;
	const std::string entry = "getent passwd \"$(id -u)\"";
	auto r = run(kShell, {"-c", entry + " && cd \"$(" + entry +
	    " | cut -d: -f6)\" && pwd && ls -A"}, options);
	auto real = run(kShell, {"-c", entry});
	fs::remove_all(over);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, with_home(real.out, over) + over + "\ne2e-home-marker\n");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(real.out.find(over), std::string::npos) << real.out;
}

// ctest takes "[  SKIPPED ]" anywhere in a test's output for a skip, so the
// output of a nested run is shown with that mark defused: otherwise a
// failure that shows it would pass for a skip.
static std::string shown(std::string out)
{
	for (size_t at; (at = out.find("[  SKIPPED ]")) != std::string::npos;)
		out.replace(at, 12, "[ (skipped) ]");
	return out;
}

// In a user namespace that maps none of its ids (as `unshare -U` leaves
// it) a process may make neither namespace: the test above then says why
// it is skipped, and fails under CI. The system's reason depends on the
// process (a sanitizer's thread makes it "Invalid argument"), the step
// does not.
TEST(E2eRunnerTest, WithoutAnyNamespaceSkipsWithTheReasonOrFailsUnderCi)
{
	e2e::require_own_mount_namespace();  // unshare -U needs user namespaces
	if (IsSkipped() || HasFatalFailure())
		return;
	const std::vector<std::string> args{"-c", "exec unshare -U \"$0\" \"$1\"",
	    std::filesystem::read_symlink("/proc/self/exe"),
	    "--gtest_filter=E2eRunnerTest.ShowsADirectoryAtTheHomeOfThePasswordDatabase"};
	const std::string step = "unshare(CLONE_NEWUSER|CLONE_NEWNS): ";
	auto run_where = [&](const std::string &ci) {
		e2e::RunOptions options;
		options.env = {ci};
		return run(kShell, args, options);
	};
	auto skipped = run_where("CI");
	EXPECT_NE(skipped.out.find(": Skipped\nend-to-end tests need a private mount "
	    "namespace: " + step), std::string::npos) << shown(skipped.out);
	EXPECT_NE(skipped.out.find("; run them as root or allow unprivileged user "
	    "namespaces\n"), std::string::npos) << shown(skipped.out);
	EXPECT_EQ(skipped.status, 0);
	auto failed = run_where("CI=true");
	EXPECT_NE(failed.out.find(": Failure\nFailed\nno private mount namespace for the "
	    "end-to-end tests under CI: " + step), std::string::npos) << shown(failed.out);
	EXPECT_EQ(failed.status, 1);
}

// Service accounts such as nobody have a home directory that does not
// exist: ShowsADirectoryAtTheHomeOfThePasswordDatabase passes all the same,
// run as uid 0 of a user namespace whose password database gives root
// such a home.
TEST(E2eRunnerTest, ShowsTheDirectoryWhereTheRealHomeIsMissing)
{
	e2e::require_own_mount_namespace();  // unshare -r needs user namespaces
	if (IsSkipped() || HasFatalFailure())
		return;
	namespace fs = std::filesystem;
	std::string dir = fs::temp_directory_path() / "e2e-nohome.XXXXXX";
	ASSERT_NE(mkdtemp(dir.data()), nullptr);
	const std::string passwd = dir + "/passwd";
	{
		std::ifstream in("/etc/passwd");
		std::ofstream out(passwd);
		for (std::string line; std::getline(in, line);)
			out << (fields(line).size() == 7 && fields(line)[2] == "0" ?
			    with_home(line, dir + "/missing") : line) << "\n";
	}
	auto r = run(kShell, {"-c", "exec unshare -r -m /bin/sh -c "
	    "'mount --bind \"$0\" /etc/passwd && getent passwd 0 && exec \"$@\"' "
	    "\"$0\" \"$@\"",
	    passwd, fs::read_symlink("/proc/self/exe"),
	    "--gtest_filter=E2eRunnerTest.ShowsADirectoryAtTheHomeOfThePasswordDatabase"});
	fs::remove_all(dir);
	EXPECT_NE(r.out.find(":" + dir + "/missing:"), std::string::npos) << shown(r.out);
	EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << shown(r.out);
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST(E2eRunnerTest, GivesStandardErrorATerminalThatPassesTextUnchanged)
{
	e2e::RunOptions terminal;
	terminal.stderr_terminal = true;
	// More than a terminal holds: the program must not wait for a reader.
	const std::string script =
	    "test -t 2 && printf 'terminal\\r\\n' >&2; test -t 1 || echo file; "
	    "head -c 300000 /dev/zero | tr '\\0' x >&2; exit 4";
	auto r = run(kShell, {"-c", script}, terminal);
	EXPECT_EQ(r.err, "terminal\r\n" + std::string(300000, 'x'));
	EXPECT_EQ(r.out, "file\n");
	EXPECT_EQ(r.status, 4);
	EXPECT_EQ(run(kShell, {"-c", script}).err, std::string(300000, 'x'));

	terminal.stdout_terminal = true;
	r = run(kShell, {"-c", "test -t 1 && echo out; echo err >&2"}, terminal);
	EXPECT_EQ(r.err, "out\nerr\n");
	EXPECT_EQ(r.out, "");
}

TEST(E2eRunnerTest, AwaitsTextOnStandardErrorWhileTheProgramRuns)
{
	namespace fs = std::filesystem;
	std::string dir = fs::temp_directory_path() / "e2e-await.XXXXXX";
	ASSERT_NE(mkdtemp(dir.data()), nullptr);
	const std::string go = dir + "/go";
	for (bool terminal : {false, true}) {
		e2e::RunOptions options;
		options.stderr_terminal = terminal;
		fs::remove(go);
		// Goes on only when the test has seen "ready".
		e2e::Child c(kShell, {"-c", "printf ready >&2; "
		    "while [ ! -e \"$0\" ]; do sleep 0.01; done; printf ' done' >&2",
		    go}, options);
		EXPECT_TRUE(c.await_err("ready")) << terminal;
		std::ofstream(go) << "";
		auto r = c.wait();
		EXPECT_EQ(r.err, "ready done") << terminal;
		EXPECT_EQ(r.status, 0) << terminal;

		e2e::Child ended(kShell, {"-c", "printf other >&2"}, options);
		EXPECT_FALSE(ended.await_err("ready")) << terminal;
		EXPECT_EQ(ended.wait().err, "other") << terminal;
	}
	fs::remove_all(dir);
}

TEST(E2eRunnerTest, NamesTheProgramByItsFileName)
{
	auto r = run(kShell, {"-c", "echo \"$0\""});
	EXPECT_EQ(r.out, "sh\n");
}

}  // namespace
