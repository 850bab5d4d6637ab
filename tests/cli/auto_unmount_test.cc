// The auto-unmount threads of `radoz-ode -a -U`: which devices get one,
// when a thread tries, when it leaves a device alone, whose record it
// frees, and how it is woken.
//
// Whether a thread does NOT try something within an interval is shown
// against a yardstick device, added after the device under test and so with
// a thread started later: its thread's unmount in its second interval comes
// after the end of every interval in question, and the daemon hangs up
// right after it.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tool_test.h"

namespace {

using Args = std::vector<std::string>;
using Records = std::vector<std::vector<std::string>>;

// What the daemon says next: a line of its own, or the reply to the
// tool's next command.
struct Step {
	enum Kind { kSend, kReply } kind;
	std::string line;
};

Step says(const std::string &line) { return {Step::kSend, line}; }
Step answers(const std::string &line) { return {Step::kReply, line}; }

struct EdgeCase {
	const char *name;
	Args args;           // beside -a -U 1
	Args greeting;
	std::vector<Step> story;  // before the yardstick comes
	Args sent;           // what the tool sends meanwhile
	std::string warnings;  // the probe's, when /dev/da0 has no record left
};

void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

class AutoUnmountTest : public ToolTest,
			public ::testing::WithParamInterface<EdgeCase> {
protected:
	void SetUp() override
	{
		ToolTest::SetUp();
		if (IsSkipped())
			return;
		options_.home_over = private_home();
	}

	// A hook that records the event, its words and the signals it started
	// with blocked.
	Args hook(const std::string &event, const std::string &file,
	    const Args &words = {}) const
	{
		return recording_hook(event, file, words, RECORD_SIGMASK_PATH);
	}

	void play(const std::vector<Step> &story)
	{
		for (const Step &s : story) {
			if (s.kind == Step::kSend)
				daemon.send(s.line + "\n");
			else
				daemon.reply(s.line);
		}
	}

	e2e::RunOptions options_;
};

Args operator+(Args a, const Args &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Until its thread's interval ends, the removed device's record stays: a
// mount event still finds it.
const std::vector<Step> kAddedAndRemoved = {
	says(add_line("/dev/da0")),
	answers("O:mntpt=/media/da0"),
	says("-:dev=/dev/da0"),
	says("M:dev=/dev/da0:mntpt=/media/da0"),
};

std::vector<Step> twice(const std::vector<Step> &story)
{
	std::vector<Step> both = story;
	both.insert(both.end(), story.begin(), story.end());
	return both;
}

// The yardstick /dev/da9 is busy at its first try and unmounted at its
// second. Then a mount event for /dev/da0 probes its record: a record that
// has been freed makes the library warn of an unknown device.
TEST_P(AutoUnmountTest, ThreadLeavesItsDeviceAloneOrFreesItsRecord)
{
	const EdgeCase &c = GetParam();
	daemon.greet(c.greeting);
	play(c.story);
	play({says(add_line("/dev/da9")),
	     answers("O:mntpt=/media/da9"),
	     answers("E:code=260"),
	     answers("O"),
	     says("M:dev=/dev/da0:mntpt=/media/again")});
	daemon.hang_up();
	daemon.start();
	Args args{"-a", "-U", "1"};
	args.insert(args.end(), c.args.begin(), c.args.end());
	auto r = run(args, options_);
	Args sent = c.sent;
	sent.insert(sent.end(), {"mount /dev/da9", "unmount /dev/da9", "unmount /dev/da9"});
	EXPECT_EQ(daemon.lines(), sent);
	EXPECT_EQ(r.err, c.warnings + kHungUp);
}

const std::string kUnknownDa0 = "radoz-ode: Unknown device /dev/da0\n";

INSTANTIATE_TEST_SUITE_P(, AutoUnmountTest, ::testing::Values(
	EdgeCase{"AlreadyMountedAtStartGetsNoThread", {},
		{add_line("/dev/da0", ":mntpt=/media/da0")}, {}, {}, ""},
	// Its thread wakes at the end of the interval, finds the record
	// flagged removed and frees it instead of unmounting.
	EdgeCase{"RemovedWhileItsThreadSleeps", {}, {}, kAddedAndRemoved,
		{"mount /dev/da0"}, kUnknownDa0},
	// Two records flagged removed for one path, each its own thread's.
	EdgeCase{"SamePathAddedAndRemovedTwiceInOneInterval", {}, {},
		twice(kAddedAndRemoved), {"mount /dev/da0", "mount /dev/da0"},
		kUnknownDa0},
	// The thread has ended: the device mounted again stays mounted.
	EdgeCase{"UnmountedOnceThenLeftAlone", {}, {add_line("/dev/da0")},
		{answers("O:mntpt=/media/da0"), answers("O"),
		 says("M:dev=/dev/da0:mntpt=/media/da0")},
		{"mount /dev/da0", "unmount /dev/da0"}, ""},
	// Also once the user mounts it by hand: the blacklist leaves it alone.
	EdgeCase{"BlacklistedAddedDeviceIsNeverUnmounted", {"-b", "volid=skip"}, {},
		{says(add_line("/dev/da0", ":volid=Skip")),
		 says("M:dev=/dev/da0:mntpt=/media/da0")}, {}, ""},
	// The user unmounts the device and mounts it again; both events come
	// in one batch, so the woken thread gets the handle only after the
	// mount. The unmount alone decides: the thread is done with it.
	EdgeCase{"UnmountedAndMountedAgainInOneBatch", {}, {add_line("/dev/da0")},
		{answers("O:mntpt=/media/da0"),
		 says("U:dev=/dev/da0\nM:dev=/dev/da0:mntpt=/media/again")},
		{"mount /dev/da0"}, ""},
	// The dismissed thread, not the loop, frees the removed record.
	EdgeCase{"UnmountedAndRemovedInOneBatch", {}, {add_line("/dev/da0")},
		{answers("O:mntpt=/media/da0"), says("U:dev=/dev/da0\n-:dev=/dev/da0")},
		{"mount /dev/da0"}, kUnknownDa0},
	EdgeCase{"AddedDeviceWithoutMountIsNeverUnmounted", {}, {},
		{says("+:dev=/dev/da0:type=DVD:cmds=eject")}, {}, ""}),
	[](const auto &info) { return std::string(info.param.name); });

// A wake-up that comes before the thread sleeps, here while a seam of the
// test build holds the thread right before its sleep, must end that sleep
// at once: the device might be mounted again before a whole interval is
// over. A lost wake-up shows as a sleep of the whole second, "slept".
TEST_F(AutoUnmountTest, UnmountEventBeforeTheSleepEndsItAtOnce)
{
	daemon.greet({add_line("/dev/da0")})
	    .reply("O:mntpt=/media/da0")
	    .send("U:dev=/dev/da0\n");
	daemon.start();
	std::string seam = scratch() + "/seam";
	ASSERT_TRUE(std::filesystem::create_directory(seam));
	std::string hooks = scratch() + "/hooks";
	e2e::RunOptions options = options_;
	options.env = {"RADOZ_SLEEP_SEAM=" + seam};
	e2e::Child tool(RADOZ_ODE_SEAM_PATH,
	    Args{"-a", "-U", "1"} + hook("unmount", hooks, {"%d"}), options);
	// The loop runs the unmount hook once it has woken the threads.
	ASSERT_EQ(wait_for_records(hooks, 1), (Records{{"unmount", "/dev/da0", ""}}));
	ASSERT_EQ(wait_for_records(seam + "/log", 1), Records{{"held"}});
	std::ofstream(seam + "/go").close();
	EXPECT_EQ(wait_for_records(seam + "/log", 2), (Records{{"held"}, {"woken"}}));
	EXPECT_EQ(daemon.lines(), Args{"mount /dev/da0"});
}

// The threads block the signal that wakes them; hooks must not inherit
// that, nor lose a signal the user had blocked.
TEST_F(AutoUnmountTest, HooksStartWithTheSignalMaskOfTheToolsStart)
{
	for (bool usr2 : {false, true}) {
		SCOPED_TRACE(usr2 ? "SIGUSR2 blocked" : "nothing blocked");
		FakeDaemon d(kSocketPath);
		d.greet({add_line("/dev/da0")}).reply("O:mntpt=/media/da0").reply("O").hang_up();
		d.start();
		std::string log = scratch() + (usr2 ? "/usr2" : "/plain");
		sigset_t blocked, before;
		sigemptyset(&blocked);
		if (usr2)
			sigaddset(&blocked, SIGUSR2);
		// The tool is forked from this thread and inherits its mask.
		pthread_sigmask(SIG_BLOCK, &blocked, &before);
		auto r = run(Args{"-a", "-U", "1"} + hook("mount", log) + hook("unmount", log),
		    options_);
		pthread_sigmask(SIG_SETMASK, &before, nullptr);
		EXPECT_EQ(r.err, kHungUp);
		// From the main thread, then from the device's thread.
		std::string mask = usr2 ? std::to_string(SIGUSR2) : "";
		EXPECT_EQ(records(log), (Records{{"mount", mask}, {"unmount", mask}}));
	}
}

}  // namespace
