// A listener or an automounter with -r outlives the daemon: it waits for
// it at the start and after a loss, and then carries on where it left off.
#include <signal.h>

#include <filesystem>

#include "tool_test.h"

namespace {

using Args = std::vector<std::string>;
using Records = std::vector<std::vector<std::string>>;

// The library's message when nothing listens on the socket.
const std::string kNoSocket =
	"Fatal error: uconnect(/var/run/duzed.socket): "
	"Error: connect(/var/run/duzed.socket): No such file or directory";
const std::string kWaitingAtStart = "radoz-ode: " + kNoSocket + "; waiting for duzed\n";
// The same from the tool's test build, which goes by its own name.
const std::string kSeamWaitingAtStart = "radoz-ode-seam: " + kNoSocket + "; waiting for duzed\n";

Args operator+(Args a, const Args &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

class KeepRunningTest : public ToolTest {
protected:
	void SetUp() override
	{
		ToolTest::SetUp();
		if (IsSkipped())
			return;
		std::string home = scratch() + "/home";
		ASSERT_TRUE(std::filesystem::create_directory(home));
		options_.home_over = home;
		hooks_ = scratch() + "/hooks";
	}

	// A hook for each event that records the device, and the mount point
	// where there is one.
	Args all_hooks() const
	{
		return recording_hook("add", hooks_, {"%d"}) +
		    recording_hook("remove", hooks_, {"%d"}) +
		    recording_hook("mount", hooks_, {"%d", "%m"}) +
		    recording_hook("unmount", hooks_, {"%d", "%m"});
	}

	// Ends a tool that keeps running, as a user would.
	static e2e::RunResult stop(e2e::Child &tool)
	{
		kill(tool.pid(), SIGTERM);
		return tool.wait();
	}

	e2e::RunOptions options_;
	std::string hooks_;
};

// Started before the daemon, the automounter takes its lock and waits;
// once the daemon is there it mounts what it finds. The pauses between
// its attempts start at a quarter of a second and double up to 5 s.
TEST_F(KeepRunningTest, StartedBeforeTheDaemonItHoldsTheLockAndWaits)
{
	std::string pauses = scratch() + "/pauses";
	e2e::RunOptions options = options_;
	options.env = {"RADOZ_PAUSE_LOG=" + pauses};
	e2e::Child tool(RADOZ_ODE_SEAM_PATH, Args{"-r", "-a"} + all_hooks(), options);
	ASSERT_TRUE(tool.await_err(kSeamWaitingAtStart));
	Records schedule = wait_for_records(pauses, 8);
	ASSERT_GE(schedule.size(), 8u);
	schedule.resize(8);
	EXPECT_EQ(schedule, (Records{{"250"}, {"500"}, {"1000"}, {"2000"}, {"4000"},
	    {"5000"}, {"5000"}, {"5000"}}));

	auto second = run({"-r", "-a"}, options_);
	EXPECT_EQ(second.err, "radoz-ode: Another instance of 'radoz-ode -a' is already running.\n");
	EXPECT_EQ(second.status, 1);

	daemon.greet({add_line("/dev/da0")}).reply("O:mntpt=/media/da0");
	daemon.start();
	EXPECT_EQ(wait_for_records(hooks_, 1), (Records{{"mount", "/dev/da0", "/media/da0"}}));
	auto r = stop(tool);
	EXPECT_EQ(r.err, kSeamWaitingAtStart);
	EXPECT_EQ(daemon.lines(), Args{"mount /dev/da0"});
	EXPECT_EQ(daemon.connections(), 1u) << "the second automounter never connected";
}

// Waiting would not change a refusal.
TEST_F(KeepRunningTest, ARefusalEndsIt)
{
	daemon.send("E:code=258\n").hang_up();
	daemon.start();
	auto r = run(Args{"-r", "-a"} + all_hooks(), options_);
	EXPECT_EQ(r.err, "radoz-ode: Error: Permission denied\n");
	EXPECT_EQ(r.status, 1);
}

// SIGINT and SIGTERM end it while it waits, as at any other time.
TEST_F(KeepRunningTest, ASignalEndsItWhileItWaits)
{
	for (int signal : {SIGTERM, SIGINT}) {
		SCOPED_TRACE(signal);
		e2e::Child tool(RADOZ_ODE_PATH, Args{"-r"} + all_hooks(), options_);
		ASSERT_TRUE(tool.await_err(kWaitingAtStart));
		kill(tool.pid(), signal);
		auto r = tool.wait();
		EXPECT_EQ(r.signal, signal);
		EXPECT_EQ(r.err, kWaitingAtStart);
	}
}

}  // namespace
