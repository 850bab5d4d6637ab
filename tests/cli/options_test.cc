// The command line: help, usage, the combinations the synopsis forbids, -L
// hooks and -b lists. Errors on the command line never reach the daemon.
#include <numeric>

#include "tool_test.h"

namespace {

using Args = std::vector<std::string>;

const std::string kHelp =
	"Options:\n"
	"-L <event> <command> [arg ...] ; Listen for <event>, and execute <command> every\n"
	"                                 time the event is received. Possible events are\n"
	"                                 mount, unmount, add, and remove.\n"
	"-U <time>                        Auto-unmount. Try to unmount automounted de-\n"
	"                                 vices every <time> seconds.\n"
	"-V                               Print the version and exit.\n"
	"-a [-L ...]                      Automount. Wait for devices added to the sys-\n"
	"                                 tem, and mount them.\n"
	"-b dev1,dev2,...                 Define a comma-separated list of devices\n"
	"                                 and/or volume labels to ignore if the -a option\n"
	"                                 is given. Volume labels must be prefixed by\n"
	"                                 \"volid=\".\n"
	"-e <device>                      Eject <device>\n"
	"-e <mount point>                 Eject the device mounted on <mount point>\n"
	"-f                               Force operation even if device is busy.\n"
	"-i <disk image>                  Create a memory disk to access the given image.\n"
	"-l                               List available devices supported by DUZED.\n"
	"-m <device>                      Mount <device>\n"
	"-r                               Keep running while DUZED is away, and catch up\n"
	"                                 on what changed when it is back.\n"
	"-s <device>                      Query storage capacity of <device>\n"
	"-u <device>                      Unmount <device>\n"
	"-u <mount point>                 Unmount <device> mounted on <mount point>\n"
	"-v <speed> <device>              Set reading <speed> of the CD/DVD <device>\n";

const std::string kListing = "dev=/dev/da0:volid=/dev/da0:type=usbdisk\n";

class OptionsTest : public ToolTest {
protected:
	void SetUp() override
	{
		ToolTest::SetUp();
		if (IsSkipped())
			return;
		// A listener or an automounter that a faulty tool starts ends at
		// once, and takes its lock in a home of the test's own.
		daemon.greet({"+:dev=/dev/da0:type=USBDISK:cmds=mount"}).hang_up();
		daemon.start();
		options_.home_over = scratch();
	}

	e2e::RunResult run(const Args &args) { return ToolTest::run(args, options_); }

	e2e::RunOptions options_;
};

TEST_F(OptionsTest, HelpGoesToStandardOutputWithoutConnecting)
{
	for (const Args &args : {Args{"-h"}, Args{"-b", "da0", "-h"}, Args{"-h", "-x"}}) {
		SCOPED_TRACE(args[0] + " " + args.back());
		auto r = run(args);
		EXPECT_EQ(r.out, kHelp);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
	EXPECT_EQ(daemon.connections(), 0u);
}

// -V acts as -h does, when it is read: what came before it has taken
// effect, what comes after it is not looked at.
TEST_F(OptionsTest, VersionGoesToStandardOutputWithoutConnecting)
{
	const std::string version = "radoz-ode " PROJECT_VERSION_TEXT "\n";
	for (const Args &args : {Args{"-V"}, Args{"-U", "5", "-V"}, Args{"-V", "-x"},
		 Args{"-V", "-h"}, Args{"-b", "da0", "-lV"}, Args{"-V", "-m", "/dev/da0"}}) {
		SCOPED_TRACE(::testing::PrintToString(args));
		auto r = run(args);
		EXPECT_EQ(r.out, version);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
	auto help = run({"-h", "-V"});
	EXPECT_EQ(help.out, kHelp);
	EXPECT_EQ(help.status, 0);
	auto bad_hook = run({"-L", "bogus", "-V"});
	EXPECT_NE(bad_hook.err.find("Invalid event 'bogus'"), std::string::npos) << bad_hook.err;
	EXPECT_EQ(bad_hook.out, "");
	EXPECT_EQ(bad_hook.status, 1);
	EXPECT_EQ(daemon.connections(), 0u);
}

// With nothing to do, the tool still connects first, then shows the usage.
TEST_F(OptionsTest, UsageAfterConnectingWhenThereIsNothingToDo)
{
	const Args cases[] = {
		{},
		{"/dev/da0"},
		{"-f"},
		{"-f", "/dev/da0"},
		{"/dev/da0", "-m"},  // options after the operand are operands
	};
	size_t connections = 0;
	for (const Args &args : cases) {
		SCOPED_TRACE(::testing::PrintToString(args));
		auto r = run(args);
		EXPECT_EQ(r.err, kUsage);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(daemon.connections(), ++connections);
	}
}

struct UsageError {
	Args args;
	std::string complaint;  // the line before the usage text
};

const std::string kOneShotWithRunningMode =
	"-a and -L cannot be combined with -e, -m, -s, -u or -v";
const std::string kTwoModes = "Only one of -e, -i, -m, -s, -u and -v at a time";

// Every usage error names its problem on one line before the usage text,
// and is found before the tool connects. Where several problems meet, the
// first in this order is named: -U without -a, -a or -L with a device
// command, two one-shot commands, -b without -a, -r without -a or -L, a
// missing operand.
TEST_F(OptionsTest, UsageErrorsNameTheProblemWithoutConnecting)
{
	const UsageError cases[] = {
		{{"-U", "5"}, "-U needs -a"},
		{{"-U", "5", "-L", "mount", "echo", ";"}, "-U needs -a"},
		{{"-l", "-U", "5"}, "-U needs -a"},
		{{"-U", "5", "-b", "da0", "-m", "-u"}, "-U needs -a"},
		{{"-a", "-m", "/dev/da0"}, kOneShotWithRunningMode},
		{{"-a", "-e", "/dev/da0"}, kOneShotWithRunningMode},
		{{"-a", "-s", "/dev/da0"}, kOneShotWithRunningMode},
		{{"-a", "-u", "/dev/da0"}, kOneShotWithRunningMode},
		{{"-a", "-v", "4", "/dev/da0"}, kOneShotWithRunningMode},
		{{"-L", "mount", "echo", ";", "-e", "/dev/da0"}, kOneShotWithRunningMode},
		{{"-L", "add", "echo", ";", "-m", "/dev/da0"}, kOneShotWithRunningMode},
		{{"-a", "-m"}, kOneShotWithRunningMode},
		{{"-a", "-m", "-u", "/dev/da0"}, kOneShotWithRunningMode},
		{{"-l", "-a", "-b", "x", "-s", "/dev/da0"}, kOneShotWithRunningMode},
		{{"-m", "-u", "/dev/da0"}, kTwoModes},
		{{"-e", "-i", "/dev/da0"}, kTwoModes},
		{{"-s", "-v", "4", "/dev/da0"}, kTwoModes},
		{{"-m", "-m", "-s", "/dev/da0"}, kTwoModes},
		{{"-l", "-m", "-u", "/dev/da0"}, kTwoModes},  // the listing does not excuse them
		{{"-m", "-u"}, kTwoModes},
		{{"-b", "da0", "-i", "-m"}, kTwoModes},
		{{"-b", "da0"}, "-b needs -a"},
		{{"-b", "da0", "-L", "mount", "echo", ";"}, "-b needs -a"},
		{{"-l", "-b", "da0"}, "-b needs -a"},
		{{"-b", "da0", "-m"}, "-b needs -a"},
		{{"-r", "-b", "da0"}, "-b needs -a"},
		{{"-r", "-U", "5"}, "-U needs -a"},
		{{"-r", "-a", "-m", "/dev/da0"}, kOneShotWithRunningMode},
		{{"-r", "-m", "-u", "/dev/da0"}, kTwoModes},
		{{"-r"}, "-r needs -a or -L"},
		{{"-l", "-r"}, "-r needs -a or -L"},
		{{"-r", "-m", "/dev/da0"}, "-r needs -a or -L"},
		{{"-r", "-m"}, "-r needs -a or -L"},
		{{"-r", "-i", "disk.img"}, "-r needs -a or -L"},
		{{"-m"}, "-m needs a device"},
		{{"-m", "-m", "-f"}, "-m needs a device"},
		{{"-m", "--"}, "-m needs a device"},
		{{"-s"}, "-s needs a device"},
		{{"-v", "4"}, "-v needs a device"},
		{{"-e"}, "-e needs a device or mount point"},
		{{"-f", "-u"}, "-u needs a device or mount point"},
		{{"-i"}, "-i needs a disk image"},
	};
	for (const UsageError &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.args));
		auto r = run(c.args);
		EXPECT_EQ(r.err, "radoz-ode: " + c.complaint + "\n" + kUsage);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 1);
	}
	EXPECT_EQ(daemon.connections(), 0u);
}

// The argument of -U or -v is an optional sign and digits, nothing else;
// -U is at least 1 second. They are checked as they are read, so even the
// listing does not excuse them.
TEST_F(OptionsTest, TimesAndSpeedsMustBeWholeNumbers)
{
	auto refused = [&](const Args &args, const std::string &complaint) {
		SCOPED_TRACE(::testing::PrintToString(args));
		auto r = run(args);
		EXPECT_EQ(r.err, "radoz-ode: " + complaint + "\n" + kUsage);
		EXPECT_EQ(r.status, 1);
	};
	for (std::string time : {"0", "-0", "-1", "x", "10s", "10m", "", " 5", "5 ", "1.5",
		 "+", "-", "+-5", "0x10", "99999999999999999999", "-99999999999999999999"}) {
		std::string complaint = "Invalid time '" + time +
		    "': it must be a whole number of seconds, 1 or more";
		refused({"-a", "-U", time}, complaint);
		refused({"-l", "-a", "-U", time}, complaint);
	}
	for (std::string speed : {"fast", "4x", "", " 4", "4 ", "4.0", "+", "-", "0x4"}) {
		std::string complaint = "Invalid speed '" + speed + "': it must be a whole number";
		refused({"-v", speed, "/dev/da0"}, complaint);
		refused({"-l", "-v", speed}, complaint);
	}
	for (std::string speed : {"4294967300", "2147483648", "-2147483649",
		 "99999999999999999999", "-99999999999999999999"})
		refused({"-v", speed, "/dev/da0"}, "Invalid speed '" + speed + "': out of range");
	EXPECT_EQ(daemon.connections(), 0u);

	// Accepted: the listing follows.
	size_t connections = 0;
	for (const Args &args : {Args{"-a", "-U", "1", "-l"}, Args{"-a", "-U", "+1", "-l"},
		 Args{"-a", "-U", "0600", "-l"}, Args{"-a", "-U", "2147483647", "-l"},
		 Args{"-l", "-v", "0", "/dev/da0"}, Args{"-l", "-v", "-4", "/dev/da0"},
		 Args{"-l", "-v", "+2147483647", "/dev/da0"}}) {
		SCOPED_TRACE(::testing::PrintToString(args));
		auto r = run(args);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.out, kListing);
		EXPECT_EQ(daemon.connections(), ++connections);
	}
}

TEST_F(OptionsTest, TheParsersOwnComplaintComesBeforeTheUsage)
{
	for (const Args &args : {Args{"-x"}, Args{"-v"}, Args{"-U"}, Args{"-b"},
		 Args{"-L"}, Args{"-l", "-?"}, Args{"-v", "4294967300", "/dev/da0"},
		 Args{"-v", "-2147483649", "/dev/da0"}, Args{"-v", "99999999999999999999", "/dev/da0"}}) {
		SCOPED_TRACE(::testing::PrintToString(args));
		auto r = run(args);
		ASSERT_GT(r.err.size(), kUsage.size());
		EXPECT_EQ(r.err.substr(r.err.size() - kUsage.size()), kUsage);
		EXPECT_EQ(r.err.find('\n'), r.err.size() - kUsage.size() - 1)
		    << "one line of complaint";
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 1);
	}
	EXPECT_EQ(daemon.connections(), 0u);
}

// Combinations that pass: -l lists whatever else was asked for.
TEST_F(OptionsTest, TheListingWinsOverEveryAllowedCombination)
{
	const Args cases[] = {
		{"-l", "-m", "/dev/da0"},
		{"-m", "-m", "-l", "/dev/da0"},
		{"-f", "-l"},
		{"-l", "-a"},
		{"-a", "-i", "-l", "disk.img"},
		{"-a", "-U", "5", "-b", "da0,volid=backup", "-l"},
		{"-al", "-U10", "-bda0"},
		{"-l", "-v", "4", "/dev/da0"},
		{"-l", "-m"},  // no operand: the listing does not need one
		{"-i", "-l"},
		{"-L", "mount", "echo", "%d", ";", "-l"},
		{"-l", "-a", "-L", "unmount", "logger", "%m", "%%", "%l", "%t", ";"},
		{"-L", "add", "echo", "%%m", ";", "-l"},
		{"-l", "-L", "mount", "x", ";", "-L", "mount", "y", ";"},
		{"-l", "--", "-m"},
		{"-lL", "mount", "echo", ";"},
		{"-r", "-a", "-l"},
		{"-lr", "-L", "add", "echo", ";"},
	};
	size_t connections = 0;
	for (const Args &args : cases) {
		SCOPED_TRACE(::testing::PrintToString(args));
		auto r = run(args);
		EXPECT_EQ(r.out, kListing);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(daemon.connections(), ++connections);
	}
}

// The help, the version and the listing are the tool's results: losing them is a failure.
TEST_F(OptionsTest, OutputThatCannotBeWrittenIsAFailure)
{
	for (const std::string option : {"-h", "-l", "-V"}) {
		SCOPED_TRACE(option);
		auto r = e2e::run("/bin/sh", {"-c", "exec \"$0\" " + option + " >/dev/full",
		    RADOZ_ODE_PATH});
		EXPECT_EQ(r.err, "radoz-ode: stdout: No space left on device\n");
		EXPECT_EQ(r.status, 1);
	}
}

// Parsing goes on after the lone ";"; a ";" stuck to a word does not end
// the hook, which then swallows the options that follow.
TEST_F(OptionsTest, AHookEndsOnlyAtALoneSemicolon)
{
	auto swallowed = run({"-l", "-L", "mount", "echo", "done;", "-U", "5", ";"});
	EXPECT_EQ(swallowed.out, kListing);
	EXPECT_EQ(swallowed.status, 0);

	auto parsed = run({"-l", "-L", "mount", "echo", "done", ";", "-U", "5"});
	EXPECT_EQ(parsed.err, "radoz-ode: -U needs -a\n" + kUsage);
	EXPECT_EQ(parsed.status, 1);
}

struct BadHook {
	Args args;
	std::string err;
};

TEST_F(OptionsTest, MalformedHooksEndTheToolBeforeConnecting)
{
	const BadHook cases[] = {
		{{"-L", "bogus", "echo", ";"}, "radoz-ode: Invalid event 'bogus'\n" + kUsage},
		{{"-L", "Mount", "echo", ";"}, "radoz-ode: Invalid event 'Mount'\n" + kUsage},
		{{"-Lmount", "echo", "x", ";"}, "radoz-ode: Invalid event '-Lmount'\n" + kUsage},
		{{"-L", "bogus", "-h"}, "radoz-ode: Invalid event 'bogus'\n" + kUsage},
		{{"-L", "mount"}, "radoz-ode: Missing terminating ';'\n" + kUsage},
		{{"-L", "mount", "echo", "done;"}, "radoz-ode: Missing terminating ';'\n" + kUsage},
		{{"-L", "add", ";"}, "radoz-ode: Command not defined\n" + kUsage},
		{{"-L", "mount", "echo", ";", "-L", "remove", ";", "-l"},
		    "radoz-ode: Command not defined\n" + kUsage},
		{{"-L", "add", "echo", "%m", ";"}, "radoz-ode: %m is not defined for the add event\n"},
		{{"-L", "remove", "echo", "at %d%m", ";"},
		    "radoz-ode: %m is not defined for the remove event\n"},
		{{"-L", "mount", "echo", "%x", ";"}, "radoz-ode: Invalid sequence '%x'\n"},
		{{"-L", "unmount", "echo", "100%", ";"}, "radoz-ode: Invalid sequence '%'\n"},
		{{"-L", "mount", "echo", "%M", "%m"}, "radoz-ode: Invalid sequence '%M'\n"},
	};
	for (const BadHook &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.args));
		auto r = run(c.args);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 1);
	}
	EXPECT_EQ(daemon.connections(), 0u);
}

// n items "dev0,dev1,..." for -b.
std::string items(int n, int first = 0)
{
	std::string list;
	for (int i = first; i < first + n; i++)
		list += (list.empty() ? "" : ",") + ("dev" + std::to_string(i));
	return list;
}

struct BlacklistCase {
	Args lists;  // the arguments of the -b options
	int warnings;
};

TEST_F(OptionsTest, BlacklistWarnsOnceFullAndForEveryLaterList)
{
	const std::string warning = "radoz-ode: MAX_BLISTSZ (256) exceeded\n";
	const BlacklistCase cases[] = {
		{{items(255)}, 0},
		{{items(256)}, 1},
		{{items(300)}, 1},
		{{items(253) + ",a,,b"}, 0},  // empty items are not entries
		{{items(254) + ",a,,b"}, 1},
		{{",,," + items(255) + ",,"}, 0},
		{{items(200), items(55)}, 0},
		{{items(200), items(56)}, 1},
		{{items(300), "x"}, 2},
		{{items(256), "x", "y,z"}, 3},
	};
	for (const BlacklistCase &c : cases) {
		Args args{"-a", "-l"};
		for (const std::string &list : c.lists)
			args.insert(args.end(), {"-b", list});
		SCOPED_TRACE(::testing::Message() << c.lists.size() << " lists, "
					      << c.warnings << " warnings");
		auto r = run(args);
		std::string expected;
		for (int i = 0; i < c.warnings; i++)
			expected += warning;
		EXPECT_EQ(r.err, expected);
		EXPECT_EQ(r.out, kListing);
		EXPECT_EQ(r.status, 0);
	}
}

// A listener or an automounter takes over before a missing operand counts:
// the image that -i lacks would be ignored anyway.
TEST_F(OptionsTest, ARunningModeTakesOverAOneShotWithoutOperand)
{
	for (const Args &args : {Args{"-L", "add", "echo", ";", "-i"}, Args{"-a", "-i"}}) {
		SCOPED_TRACE(::testing::PrintToString(args));
		FakeDaemon d(kSocketPath);  // without a device to mount
		d.greet({}).hang_up();
		d.start();
		auto r = run(args);
		EXPECT_EQ(r.err, kHungUp);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(d.connections(), 1u);
	}
}

}  // namespace
