#include "e2e.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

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

TEST(E2eRunnerTest, KillsAProgramThatOutlivesItsLimitAndFails)
{
	e2e::RunResult r;
	EXPECT_NONFATAL_FAILURE(
	    r = e2e::Child(kShell, {"-c", "exec sleep 60"}).wait(std::chrono::seconds(1)),
	    "still ran after 1 s and was killed");
	EXPECT_EQ(r.signal, SIGKILL);
}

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
	const std::string go_home =
	    "cd \"$(getent passwd \"$(id -u)\" | cut -d: -f6)\" && pwd";
	auto r = run(kShell, {"-c", go_home + " && ls -A"}, options);
	auto home = run(kShell, {"-c", go_home});
	fs::remove_all(over);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, home.out + "e2e-home-marker\n");
	EXPECT_EQ(r.status, 0);
	// The mount stayed in the program's namespace.
	EXPECT_FALSE(fs::exists(home.out.substr(0, home.out.size() - 1) + "/e2e-home-marker"));
}

// In a user namespace that maps none of its ids (as `unshare -U` leaves
// it) a process may make neither namespace: the test above then says why
// it is skipped, and fails under CI.
TEST(E2eRunnerTest, WithoutAnyNamespaceSkipsWithTheReasonOrFailsUnderCi)
{
	e2e::require_own_mount_namespace();  // unshare -U needs user namespaces
	if (IsSkipped() || HasFatalFailure())
		return;
	const std::vector<std::string> args{"-c", "exec unshare -U \"$0\" \"$1\"",
	    std::filesystem::read_symlink("/proc/self/exe"),
	    "--gtest_filter=E2eRunnerTest.ShowsADirectoryAtTheHomeOfThePasswordDatabase"};
	const std::string why = "unshare(CLONE_NEWUSER|CLONE_NEWNS): Operation not permitted";
	auto run_where = [&](const std::string &ci) {
		e2e::RunOptions options;
		options.env = {ci};
		return run(kShell, args, options);
	};
	auto skipped = run_where("CI");
	EXPECT_NE(skipped.out.find(": Skipped\nend-to-end tests need a private mount "
	    "namespace: " + why + "; run them as root or allow unprivileged user "
	    "namespaces\n"), std::string::npos) << skipped.out;
	EXPECT_EQ(skipped.status, 0);
	auto failed = run_where("CI=true");
	EXPECT_NE(failed.out.find(": Failure\nFailed\nno private mount namespace for the "
	    "end-to-end tests under CI: " + why + "\n"), std::string::npos) << failed.out;
	EXPECT_EQ(failed.status, 1);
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
