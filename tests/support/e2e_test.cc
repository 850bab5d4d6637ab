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

TEST(RunnerTest, CapturesBothStreamsAndTheStatusSeparately)
{
	auto r = run(kShell, {"-c", "printf 'out\\n'; printf 'err' >&2; exit 3"});
	EXPECT_EQ(r.out, "out\n");
	EXPECT_EQ(r.err, "err");
	EXPECT_EQ(r.status, 3);
	EXPECT_EQ(r.signal, 0);
}

TEST(RunnerTest, CapturesLargeOutputsCompletely)
{
	auto r = run(kShell, {"-c", "head -c 300000 /dev/zero; "
	    "head -c 200000 /dev/zero >&2; exit 0"});
	EXPECT_EQ(r.out.size(), 300000u);
	EXPECT_EQ(r.err.size(), 200000u);
	EXPECT_EQ(r.status, 0);
}

TEST(RunnerTest, AppliesEnvironmentAndDirectoryWithoutAShell)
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

TEST(RunnerTest, ReportsTheSignalThatEndedTheProgram)
{
	auto r = run(kShell, {"-c", "kill -TERM $$"});
	EXPECT_EQ(r.status, -1);
	EXPECT_EQ(r.signal, SIGTERM);
}

TEST(RunnerTest, KillsAProgramThatOutlivesItsLimitAndFails)
{
	e2e::RunResult r;
	EXPECT_NONFATAL_FAILURE(
	    r = e2e::Child(kShell, {"-c", "exec sleep 60"}).wait(std::chrono::seconds(1)),
	    "still ran after 1 s and was killed");
	EXPECT_EQ(r.signal, SIGKILL);
}

TEST(RunnerTest, ShowsADirectoryAtTheHomeOfThePasswordDatabase)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "a mount namespace of the program's own needs root";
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

TEST(RunnerTest, NamesTheProgramByItsFileName)
{
	auto r = run(kShell, {"-c", "echo \"$0\""});
	EXPECT_EQ(r.out, "sh\n");
}

}  // namespace
