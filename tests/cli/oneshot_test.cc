// One-shot commands: the tool resolves its operand, sends one command line,
// waits for the daemon's verdict and exits with it.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "tool_test.h"

namespace {

using namespace std::chrono_literals;

// Character special files stand in for device nodes.
const std::vector<std::string> kDevices = {
	"+:dev=/dev/null:type=USBDISK:cmds=mount,unmount,eject,size",
	"+:dev=/dev/zero:type=DVD:cmds=eject,speed:mntpt=/media/dvd",
};

// Falls back to the unresolved path when realpath fails, so expected strings can still be built.
std::string resolved(const std::string &path)
{
	char buf[PATH_MAX];
	return realpath(path.c_str(), buf) ? buf : path;
}

// name becomes the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P. args are the
// tool's arguments. sent is the exact text the daemon must receive.
struct Exchange {
	const char *name;
	std::vector<std::string> args;
	std::string sent;
};

// The command line tests take their exchange as the test's parameter.
class OneshotTest : public ToolTest,
		    public ::testing::WithParamInterface<Exchange> {
protected:
	// Writes a few bytes into the scratch directory and returns the unresolved path.
	std::string make_file(const std::string &name)
	{
		std::string path = scratch() + "/" + name;
		std::ofstream(path) << "image";
		return path;
	}
	// mkdir's result is ignored; a failure shows up later in the test's own checks.
	std::string make_dir(const std::string &name)
	{
		std::string path = scratch() + "/" + name;
		mkdir(path.c_str(), 0755);
		return path;
	}
};

// The same "O" reply serves every exchange. A one-shot command that succeeds prints nothing and
// exits 0.
TEST_P(OneshotTest, SendsOneCommandLineAndSucceedsOnTheDaemonsYes)
{
	daemon.greet(kDevices).reply("O:mntpt=/media/null");
	daemon.start();
	auto r = run(GetParam().args);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(daemon.received(), GetParam().sent);
}

// The cases show that repeated slashes collapse, -f adds "-f" to unmount and eject but is dropped
// for mount, a leading "+" on a speed is dropped, INT_MIN is accepted, and only the first operand
// is used.
INSTANTIATE_TEST_SUITE_P(, OneshotTest, ::testing::Values(
	Exchange{"Mount", {"-m", "/dev/null"}, "mount /dev/null\n"},
	Exchange{"MountSlashesCollapsed", {"-m", "//dev///null"}, "mount /dev/null\n"},
	Exchange{"Unmount", {"-u", "/dev/null"}, "unmount /dev/null\n"},
	Exchange{"ForcedUnmount", {"-f", "-u", "/dev/null"}, "unmount -f /dev/null\n"},
	Exchange{"Eject", {"-e", "/dev/zero"}, "eject /dev/zero\n"},
	Exchange{"ForcedEject", {"-ef", "/dev/zero"}, "eject -f /dev/zero\n"},
	Exchange{"ForceIgnoredForMount", {"-f", "-m", "/dev/null"}, "mount /dev/null\n"},
	Exchange{"Speed", {"-v", "4", "/dev/zero"}, "speed /dev/zero 4\n"},
	Exchange{"SpeedWithASign", {"-v", "+4", "/dev/zero"}, "speed /dev/zero 4\n"},
	Exchange{"SpeedAtTheEndOfTheRange", {"-v", "-2147483648", "/dev/zero"},
		"speed /dev/zero -2147483648\n"},
	Exchange{"OnlyTheFirstOperand", {"-m", "/dev/null", "/dev/zero"}, "mount /dev/null\n"}),
	[](const auto &info) { return std::string(info.param.name); });

// The daemon's mount point for /dev/null is link + "/.". The directory, the directory with a
// trailing slash and the symlink all still match it, because both sides are resolved before they
// are compared. Each operand gets a daemon of its own.
TEST_F(OneshotTest, UnmountByMountPointResolvesBothSides)
{
	std::string mnt = make_dir("mnt");
	std::string link = scratch() + "/link";
	ASSERT_EQ(symlink(mnt.c_str(), link.c_str()), 0);
	for (std::string operand : {mnt, mnt + "/", link}) {
		FakeDaemon d(kSocketPath);
		d.greet({"+:dev=/dev/zero:type=DVD:mntpt=/media/elsewhere",
			 "+:dev=/dev/null:type=USBDISK:mntpt=" + link + "/.",
			 "+:dev=/dev/full:type=HDD"})
		    .reply("O");
		d.start();
		auto r = run({"-u", operand});
		EXPECT_EQ(r.err, "") << operand;
		EXPECT_EQ(r.status, 0) << operand;
		EXPECT_EQ(d.received(), "unmount /dev/null\n") << operand;
	}
}

// Run from the scratch directory with a relative name, the tool sends the image as a quoted
// absolute path. resolved() is used because the scratch path may itself pass through a symlink.
TEST_F(OneshotTest, ImageIsSentAsAnAbsolutePath)
{
	make_file("disk.img");
	daemon.greet(kDevices).reply("O");
	daemon.start();
	e2e::RunOptions in_scratch;
	in_scratch.cwd = scratch();
	auto r = run({"-i", "disk.img"}, in_scratch);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(daemon.received(), "mdattach \"" + resolved(scratch()) + "/disk.img\"\n");
}

TEST_F(OneshotTest, SizePrintsExactlyOneLine)
{
	// The tool drops command=, renames mediasize to size and keeps used and free.
	daemon.greet(kDevices).reply("O:command=size:mediasize=8004304896:used=1073741824:free=6930563072");
	daemon.start();
	auto r = run({"-s", "/dev/null"});
	EXPECT_EQ(r.out, "size=8004304896:used=1073741824:free=6930563072\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(daemon.received(), "size /dev/null\n");
}

TEST_F(OneshotTest, SizeThatCannotBeWrittenIsAFailure)
{
	daemon.greet(kDevices).reply("O:mediasize=1:used=0:free=1");
	daemon.start();
	// sh -c puts RADOZ_ODE_PATH in $0. exec makes the tool itself write to /dev/full, which fails
	// with ENOSPC, reported as a failure.
	auto r = e2e::run("/bin/sh", {"-c", "exec \"$0\" -s /dev/null >/dev/full", RADOZ_ODE_PATH});
	EXPECT_EQ(r.err, "radoz-ode: stdout: No space left on device\n");
	EXPECT_EQ(r.status, 1);
}

TEST_F(OneshotTest, RefusalEndsWithTheCodesText)
{
	// 260 maps to the tool's own text, 16 to the system's strerror text, and 300 to a generic
	// message with the number. A bare "E" still counts as a refusal.
	struct Case {
		const char *reply;
		std::string message;
	} cases[] = {
		{"E:code=260", "radoz-ode: Error: Device busy\n"},
		{"E:command=mount:code=16", std::string("radoz-ode: Error: ") + strerror(16) + "\n"},
		{"E:code=300", "radoz-ode: Error: daemon error code 300\n"},
		{"E", "radoz-ode: Error: Unknown error\n"},  // no code: still a refusal
	};
	for (const Case &k : cases) {
		FakeDaemon d(kSocketPath);
		d.greet(kDevices).reply(k.reply);
		d.start();
		auto r = run({"-m", "/dev/null"});
		EXPECT_EQ(r.err, k.message) << k.reply;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 1) << k.reply;
	}
}

TEST_F(OneshotTest, EventsBeforeTheVerdictDoNotEndTheWait)
{
	// After the command line arrives, the daemon sends events before the verdict. The unknown
	// device in M and the "nonsense" line each write a warning, and "nonsense" is also reported as
	// an invalid event. None of them ends the wait, so the final "O" still gives status 0.
	daemon.greet(kDevices)
	    .await_lines(1)
	    .send("M:dev=/dev/gone:mntpt=/x\n")
	    .send("+:dev=/dev/full:type=HDD\nS\nnonsense\n")
	    .pause(100ms)
	    .send("U:dev=/dev/zero\n")
	    .send("O:mntpt=/media/null\n");
	daemon.start();
	auto r = run({"-m", "/dev/null"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "radoz-ode: Unknown device /dev/gone\n"
			 "radoz-ode: Unknown keyword 'nonsense'\n"
			 "radoz-ode: Invalid event received.\n");
	EXPECT_EQ(r.out, "");
}

// A busy daemon's events, as many as it likes, in front of the reply.
std::string event_burst(size_t n)
{
	// i % 4 cycles the kinds, so n=10000 gives 2500 of each.
	const std::string kinds[] = {
		"V:dev=/dev/zero:speed=4\n",
		"M:dev=/dev/zero:mntpt=/media/dvd\n",
		"U:dev=/dev/zero\n",
		"S\n",
	};
	std::string burst;
	for (size_t i = 0; i < n; i++)
		burst += kinds[i % std::size(kinds)];
	return burst;
}

TEST_F(OneshotTest, VerdictBehindTenThousandEvents)
{
	const std::string burst = event_burst(10000);
	// The burst comes either before the tool has sent its command or between the command and the
	// reply. Either way, the tool must read through all of it and stay silent on stderr.
	for (bool before_the_command : {false, true}) {
		FakeDaemon d(kSocketPath);
		d.greet(kDevices);
		if (before_the_command)
			d.send(burst).reply("O:mntpt=/media/null");
		else
			d.await_lines(1).send(burst + "O:mntpt=/media/null\n");
		d.start();
		auto r = run({"-m", "/dev/null"});
		EXPECT_EQ(r.err, "") << before_the_command;
		EXPECT_EQ(r.out, "") << before_the_command;
		EXPECT_EQ(r.status, 0) << before_the_command;
		EXPECT_EQ(d.received(), "mount /dev/null\n") << before_the_command;
	}
}

TEST_F(OneshotTest, ReplyInPiecesIsOneVerdict)
{
	// "E:code=257" arrives in three pieces 100 ms apart and must be read as one line.
	daemon.greet(kDevices).await_lines(1).send("E:co").pause(100ms).send("de=2").pause(100ms).send("57\n");
	daemon.start();
	auto r = run({"-m", "/dev/null"});
	EXPECT_EQ(r.err, "radoz-ode: Error: Device already mounted\n");
	EXPECT_EQ(r.status, 1);
}

TEST_F(OneshotTest, LostConnectionWhileWaiting)
{
	// The daemon hangs up after reading the command, before any verdict.
	daemon.greet(kDevices).await_lines(1).hang_up();
	daemon.start();
	auto r = run({"-e", "/dev/zero"});
	EXPECT_EQ(r.err, "radoz-ode: Error: read_event(): Lost connection to DUZED\n");
	EXPECT_EQ(r.status, 1);
}

TEST_F(OneshotTest, OperandsThatCannotBeResolved)
{
	// image_dir is resolved because the tool reports the realpath of an image, not the operand as
	// given.
	std::string dir = make_dir("dir");
	std::string file = make_file("file");
	std::string image_dir = resolved(dir);
	std::string quoted = make_file("a\"b.img");
	struct Case {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
		{{"-m", "/nonexistent//da0"}, "radoz-ode: /nonexistent/da0: No such file or directory\n"},
		{{"-s", "/dev/null/x"}, "radoz-ode: stat(/dev/null/x): Not a directory\n"},
		{{"-u", dir}, "radoz-ode: Not a mount point\n"},
		{{"-e", "/"}, "radoz-ode: Not a mount point\n"},
		{{"-m", dir}, "radoz-ode: " + dir + " is a directory\n" + kUsage},
		{{"-v", "2", dir + "/"}, "radoz-ode: " + dir + "/ is a directory\n" + kUsage},
		{{"-m", file}, "radoz-ode: " + file + " is not a character special file\n" + kUsage},
		{{"-m", "/dev/full"}, "radoz-ode: No such device '/dev/full'\n"},
		{{"-i", dir + "/missing.img"}, "radoz-ode: realpath(" + dir + "/missing.img): No such file or directory\n"},
		{{"-i", dir}, "radoz-ode: " + image_dir + " is not a regular file\n"},
		{{"-i", quoted}, "radoz-ode: Error: Invalid image path: it must not hold a double quote or a newline\n"},
		{{"/dev/null"}, kUsage},
		{{"-f", "/dev/null"}, kUsage},
	};
	for (const Case &k : cases) {
		FakeDaemon d(kSocketPath);
		// No reply is queued, since the daemon must receive nothing.
		d.greet({"+:dev=/dev/null:type=USBDISK", "+:dev=/dev/zero:type=DVD:mntpt=/dev"});
		d.start();
		auto r = run(k.args);
		EXPECT_EQ(r.err, k.err) << k.args[0] << " " << k.args.back();
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(d.received(), "") << k.args.back();
	}
}

TEST_F(OneshotTest, MountPointThatNoLongerResolvesStopsTheSearch)
{
	std::string mnt = make_dir("mnt");
	// Newest first: the stale mount point is looked at before the match.
	daemon.greet({"+:dev=/dev/null:type=USBDISK:mntpt=" + mnt,
		      "+:dev=/dev/zero:type=DVD:mntpt=/nonexistent/dvd"});
	daemon.start();
	// /dev/zero, announced after /dev/null, is looked at first. Its mount point cannot be
	// resolved, and that error ends the run even though /dev/null would match.
	auto r = run({"-u", mnt});
	EXPECT_EQ(r.err, "radoz-ode: realpath(/nonexistent/dvd): No such file or directory\n");
	EXPECT_EQ(r.status, 1);
}

// /dev/cdrom is a link to /dev/cd0, and "dev/da0" names /dev/da0 from "/":
// the tool looks for the resolved path when the operand names no device.
TEST_F(OneshotTest, LinksAndRelativePathsNameTheDeviceTheyResolveTo)
{
	// The symlink resolves to announced /dev/zero. The one to /dev/full resolves to a device that
	// was never announced, and the error names the operand as given.
	std::string link = scratch() + "/cdrom";
	ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
	std::string stranger = scratch() + "/other";
	ASSERT_EQ(symlink("/dev/full", stranger.c_str()), 0);
	struct Case {
		std::vector<std::string> args;
		std::string cwd;
		std::string sent;  // empty: nothing is sent
		std::string err;
	} cases[] = {
		{{"-e", link}, "", "eject /dev/zero\n", ""},
		{{"-m", "dev/null"}, "/", "mount /dev/null\n", ""},
		{{"-m", "./dev//null"}, "/", "mount /dev/null\n", ""},
		{{"-m", stranger}, "", "", "radoz-ode: No such device '" + stranger + "'\n"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.args.back());
		FakeDaemon d(kSocketPath);
		d.greet(kDevices);
		// A reply is queued only when a command is expected. Status 0 goes with an empty stderr,
		// status 1 with any message.
		if (!k.sent.empty())
			d.reply("O:mntpt=/media/null");
		d.start();
		auto r = run(k.args, {{}, k.cwd});
		EXPECT_EQ(r.err, k.err);
		EXPECT_EQ(r.status, k.err.empty() ? 0 : 1);
		EXPECT_EQ(d.received(), k.sent);
	}
}

}  // namespace
