// A listener or an automounter with -r outlives the daemon: it waits for
// it at the start and after a loss, and then carries on where it left off.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "tool_test.h"

namespace {

using Args = std::vector<std::string>;
using Records = std::vector<std::vector<std::string>>;

// The library's message when nothing listens on the socket.
const std::string kNoSocket =
	"Fatal error: uconnect(/var/run/duzed.socket): "
	"Error: connect(/var/run/duzed.socket): No such file or directory";
const std::string kWaitingAtStart = "radoz-ode: " + kNoSocket + "; waiting for duzed\n";

Args operator+(Args a, const Args &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// What the tool says when the daemon hangs up, with -r.
const std::string kLost =
	"radoz-ode: Lost connection Error: read_event(): Lost connection to DUZED; "
	"waiting for duzed\n";
const std::string kBack = "radoz-ode: Connected to duzed again\n";
// The end of every restart story: the daemon comes back once more and
// turns the tool away, which ends it.
const std::string kRefused = "radoz-ode: Error: Permission denied\n";

// A USB stick that can be mounted and unmounted, with more fields if given.
std::string stick(const std::string &dev, const std::string &fields = "")
{
	return "+:dev=" + dev + ":type=USBDISK:cmds=mount,unmount" + fields;
}

std::string disc(const std::string &dev, const std::string &fields)
{
	return "+:dev=" + dev + ":type=DATACD:cmds=mount,unmount,eject,speed" + fields;
}

// A hook run the restart should cause: the record, and whether only the
// automounter causes it (the mount hook after its own mount).
struct Heard {
	std::vector<std::string> record;
	bool automounter_only = false;
};

Heard mounted_by_it(const std::vector<std::string> &record) { return {record, true}; }

struct RestartCase {
	const char *name;
	Args before;       // the daemon's devices before its restart
	std::string then;  // what it sends next, before it goes
	// It goes at the automounter's first command, unanswered: an automounter
	// only.
	bool cut_short;
	Args after;    // the daemon's devices after its restart
	Args replies;  // its replies to the automounter's commands then
	std::vector<Heard> heard;
};

void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

// The seam's name in place of the tool's at the start of each line.
std::string from_seam(const std::string &lines)
{
	std::string out;
	size_t start = 0;
	for (size_t nl; (nl = lines.find('\n', start)) != std::string::npos; start = nl + 1)
		out += "radoz-ode-seam" + lines.substr(start + 9, nl + 1 - start - 9);
	return out;
}

class KeepRunningTest : public ToolTest,
			public ::testing::WithParamInterface<RestartCase> {
protected:
	void SetUp() override
	{
		ToolTest::SetUp();
		if (IsSkipped())
			return;
		options_.home_over = private_home();
		hooks_ = scratch() + "/hooks";
	}

	// A hook for each event that records in file the device, and the mount
	// point where there is one.
	static Args all_hooks(const std::string &file)
	{
		return recording_hook("add", file, {"%d"}) +
		    recording_hook("remove", file, {"%d"}) +
		    recording_hook("mount", file, {"%d", "%m"}) +
		    recording_hook("unmount", file, {"%d", "%m"});
	}
	Args all_hooks() const { return all_hooks(hooks_); }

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
	ASSERT_TRUE(tool.await_err(from_seam(kWaitingAtStart)));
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
	EXPECT_EQ(r.err, from_seam(kWaitingAtStart));
	EXPECT_EQ(daemon.lines(), Args{"mount /dev/da0"});
	EXPECT_EQ(daemon.connections(), 1u) << "the second automounter never connected";
}

// Waiting would not change a refusal: here at the start; every restart
// story above ends with one after a loss.
TEST_F(KeepRunningTest, ARefusalEndsIt)
{
	daemon.send("E:code=258\n").hang_up();
	daemon.start();
	auto r = run(Args{"-r", "-a"} + all_hooks(), options_);
	EXPECT_EQ(r.err, "radoz-ode: Error: Permission denied\n");
	EXPECT_EQ(r.status, 1);
}

// SIGINT and SIGTERM end it while it waits, as at any other time: for the
// daemon's start, or for its return.
TEST_F(KeepRunningTest, ASignalEndsItWhileItWaits)
{
	for (bool after_a_loss : {false, true}) {
		for (int signal : {SIGTERM, SIGINT}) {
			SCOPED_TRACE(::testing::Message() << (after_a_loss ? "after a loss, " : "")
						      << "signal " << signal);
			FakeDaemon d(kSocketPath);
			d.greet({});
			if (after_a_loss)
				d.start();
			e2e::Child tool(RADOZ_ODE_PATH, Args{"-r", "-a"} + all_hooks(), options_);
			std::string waiting = kWaitingAtStart;
			if (after_a_loss) {
				ASSERT_TRUE(d.wait_for_connections(1));
				d.stop();
				waiting = kLost;
			}
			ASSERT_TRUE(tool.await_err(waiting));
			kill(tool.pid(), signal);
			auto r = tool.wait();
			EXPECT_EQ(r.signal, signal);
			EXPECT_EQ(r.err, waiting);
		}
	}
}

// An auto-unmount thread goes on across the outage: one that tries while
// the daemon is away keeps its device, silently, and tries again after
// its next interval; one that sleeps through the outage finds the daemon
// back. A seam holds the thread before its first sleep until the outage
// has begun, and keeps the tool's waits short.
TEST_F(KeepRunningTest, AnAutoUnmountGoesOnAcrossTheOutage)
{
	for (bool tries_meanwhile : {false, true}) {
		SCOPED_TRACE(tries_meanwhile ? "tries meanwhile" : "sleeps through it");
		std::string seam = scratch() + (tries_meanwhile ? "/tries" : "/sleeps");
		ASSERT_TRUE(std::filesystem::create_directory(seam));
		std::string hooks = seam + "/hooks", log = seam + "/log";
		FakeDaemon first(kSocketPath);
		first.greet({stick("/dev/da0")}).reply("O:mntpt=/media/da0");
		first.start();
		e2e::RunOptions options = options_;
		options.env = {"RADOZ_SLEEP_SEAM=" + seam, "RADOZ_PAUSE_LOG=" + seam + "/pauses"};
		e2e::Child tool(RADOZ_ODE_SEAM_PATH,
		    Args{"-r", "-a", "-U", "1"} + all_hooks(hooks), options);
		ASSERT_EQ(wait_for_records(log, 1), Records{{"held"}});
		first.stop();
		ASSERT_TRUE(tool.await_err(from_seam(kLost)));
		if (tries_meanwhile) {
			std::ofstream(seam + "/go").close();
			// It slept, tried, and is about to sleep again.
			ASSERT_EQ(wait_for_records(log, 3), (Records{{"held"}, {"slept"}, {"held"}}));
		}
		FakeDaemon second(kSocketPath);
		second.greet({stick("/dev/da0", ":mntpt=/media/da0")}).reply("O");
		second.start();
		ASSERT_TRUE(tool.await_err(from_seam(kBack)));
		std::ofstream(seam + "/go").close();
		EXPECT_EQ(wait_for_records(hooks, 2), (Records{{"mount", "/dev/da0", "/media/da0"},
		    {"unmount", "/dev/da0", "/media/da0"}}));
		EXPECT_TRUE(second.wait_for_lines(1));
		EXPECT_EQ(first.lines(), Args{"mount /dev/da0"});
		EXPECT_EQ(second.lines(), Args{"unmount /dev/da0"});
		auto r = stop(tool);
		EXPECT_EQ(r.err, from_seam(kLost + kBack));
	}
}

// A device that comes while the daemon was away is unmounted in its time,
// as any added device; here the seam lets the intervals pass at once.
TEST_F(KeepRunningTest, ANewDeviceIsUnmountedInItsTime)
{
	daemon.greet({}).hang_up().next_client().greet({stick("/dev/da0")})
	    .reply("O:mntpt=/media/da0").reply("O").hang_up()
	    .next_client().send("E:code=258\n").hang_up();
	daemon.start();
	e2e::RunOptions options = options_;
	options.env = {"RADOZ_SLEEP_SKIP=1"};
	auto r = e2e::run(RADOZ_ODE_SEAM_PATH, Args{"-r", "-a", "-U", "1"} + all_hooks(), options);
	EXPECT_EQ(r.err, from_seam(kLost + kBack + kLost + kRefused));
	EXPECT_EQ(records(hooks_), (Records{{"add", "/dev/da0"},
	    {"mount", "/dev/da0", "/media/da0"}, {"unmount", "/dev/da0", "/media/da0"}}));
	EXPECT_EQ(daemon.lines(1), (Args{"mount /dev/da0", "unmount /dev/da0"}));
}

struct Mode {
	const char *name;
	Args args;
	bool automounter;
};

// The daemon restarts with other devices: the hooks run for exactly what
// changed, once each and in order (what went, what was unmounted, what was
// mounted, what came), and the automounter mounts only what came. A device
// labelled KEEP is left alone by -b. With -U the threads are started and
// woken, and keep their records, as the made-up events say; they sleep
// through the story.
TEST_P(KeepRunningTest, HooksRunForWhatChangedAndOnlyTheNewIsMounted)
{
	const RestartCase &c = GetParam();
	const Mode modes[] = {
		{"listener", {}, false},
		{"automounter", {"-a", "-b", "volid=keep"}, true},
		{"automounter-U", {"-a", "-b", "volid=keep", "-U", "3600"}, true},
	};
	for (const Mode &m : modes) {
		bool automounter = m.automounter;
		if (c.cut_short && !automounter)
			continue;
		SCOPED_TRACE(m.name);
		FakeDaemon d(kSocketPath);
		d.greet(c.before).send(c.then);
		if (c.cut_short)
			d.await_lines(1);
		d.hang_up().next_client().greet(c.after);
		for (const std::string &line : c.replies) {
			if (automounter)
				d.reply(line);
		}
		d.hang_up().next_client().send("E:code=258\n").hang_up();
		d.start();
		std::string hooks = scratch() + "/" + m.name;
		// The seam makes the pauses before each attempt short.
		e2e::RunOptions options = options_;
		options.env = {"RADOZ_PAUSE_LOG=" + scratch() + "/pauses"};
		auto r = e2e::run(RADOZ_ODE_SEAM_PATH, Args{"-r"} + m.args + all_hooks(hooks),
		    options);
		EXPECT_EQ(r.err, from_seam(kLost + kBack + kLost + kRefused));
		EXPECT_EQ(r.status, 1);
		Records expected;
		Args mounts;
		for (const Heard &h : c.heard) {
			if (automounter || !h.automounter_only)
				expected.push_back(h.record);
			if (h.automounter_only)
				mounts.push_back("mount " + h.record[1]);
		}
		EXPECT_EQ(records(hooks), expected);
		EXPECT_EQ(d.lines(0), c.cut_short ? Args{"mount /dev/da0"} : Args{});
		EXPECT_EQ(d.lines(1), automounter ? mounts : Args{});
	}
}

// Nothing among them for the automounter to mount at its start.
const Args kSeveral = {
	stick("/dev/da0", ":volid=A:mntpt=/media/a"),
	stick("/dev/da1", ":volid=KEEP"),
	disc("/dev/cd0", ":volid=DISC:speed=4:mntpt=/media/disc"),
	"+:dev=/dev/cd1:type=AUDIOCD:cmds=eject",
};

INSTANTIATE_TEST_SUITE_P(, KeepRunningTest, ::testing::Values(
	RestartCase{"Unchanged", kSeveral, "", false, kSeveral, {}, {}},
	RestartCase{"Gone", {stick("/dev/da0", ":mntpt=/media/da0")}, "", false, {}, {},
		{{{"remove", "/dev/da0"}}}},
	RestartCase{"New", {}, "", false, {stick("/dev/da0")}, {"O:mntpt=/media/da0"},
		{{{"add", "/dev/da0"}}, mounted_by_it({"mount", "/dev/da0", "/media/da0"})}},
	// Whoever mounted it keeps it; the next new one is mounted.
	RestartCase{"NewAndMountedAlready", {}, "", false,
		{stick("/dev/da0", ":mntpt=/media/da0"), stick("/dev/da1")}, {"O:mntpt=/media/da1"},
		{{{"add", "/dev/da0"}}, {{"add", "/dev/da1"}},
		 mounted_by_it({"mount", "/dev/da1", "/media/da1"})}},
	RestartCase{"NewAndLeftAlone", {}, "", false, {stick("/dev/da0", ":volid=KEEP")}, {},
		{{{"add", "/dev/da0"}}}},
	RestartCase{"Mounted", {stick("/dev/da0", ":volid=KEEP")}, "", false,
		{stick("/dev/da0", ":volid=KEEP:mntpt=/media/keep")}, {},
		{{{"mount", "/dev/da0", "/media/keep"}}}},
	// Not mounted again: someone unmounted it.
	RestartCase{"Unmounted", {stick("/dev/da0", ":mntpt=/media/da0")}, "", false,
		{stick("/dev/da0")}, {}, {{{"unmount", "/dev/da0", "/media/da0"}}}},
	RestartCase{"Moved", {stick("/dev/da0", ":mntpt=/media/a")}, "", false,
		{stick("/dev/da0", ":mntpt=/media/b")}, {},
		{{{"unmount", "/dev/da0", "/media/a"}}, {{"mount", "/dev/da0", "/media/b"}}}},
	RestartCase{"Speed", {disc("/dev/cd0", ":speed=4:mntpt=/media/cd0")}, "", false,
		{disc("/dev/cd0", ":speed=8:mntpt=/media/cd0")}, {}, {}},
	RestartCase{"AnotherMedium", {disc("/dev/cd0", ":volid=ONE:mntpt=/media/one")}, "", false,
		{disc("/dev/cd0", ":volid=TWO")}, {"O:mntpt=/media/two"},
		{{{"remove", "/dev/cd0"}}, {{"add", "/dev/cd0"}},
		 mounted_by_it({"mount", "/dev/cd0", "/media/two"})}},
	RestartCase{"AllAtOnce",
		{stick("/dev/da0", ":mntpt=/media/da0"), stick("/dev/da1", ":mntpt=/media/da1"),
		 stick("/dev/da2", ":volid=KEEP")}, "", false,
		{stick("/dev/da3"), stick("/dev/da2", ":volid=KEEP:mntpt=/media/keep"),
		 stick("/dev/da1"), stick("/dev/da4")},
		{"O:mntpt=/media/da3", "O:mntpt=/media/da4"},
		{{{"remove", "/dev/da0"}}, {{"unmount", "/dev/da1", "/media/da1"}},
		 {{"mount", "/dev/da2", "/media/keep"}}, {{"add", "/dev/da3"}},
		 mounted_by_it({"mount", "/dev/da3", "/media/da3"}), {{"add", "/dev/da4"}},
		 mounted_by_it({"mount", "/dev/da4", "/media/da4"})}},
	// Mounts that the loss cut short are made, and their hooks run, once
	// the daemon is back: those of the first pass, of an added device, and
	// of one added just before the loss.
	RestartCase{"CutShortAtTheStart", {stick("/dev/da0")}, "", true,
		{stick("/dev/da0")}, {"O:mntpt=/media/da0"},
		{mounted_by_it({"mount", "/dev/da0", "/media/da0"})}},
	RestartCase{"CutShortWhenAdded", {}, stick("/dev/da0") + "\n", true,
		{stick("/dev/da0")}, {"O:mntpt=/media/da0"},
		{{{"add", "/dev/da0"}}, mounted_by_it({"mount", "/dev/da0", "/media/da0"})}},
	RestartCase{"AddedAsTheDaemonWent", {}, stick("/dev/da0") + "\n", false,
		{stick("/dev/da0")}, {"O:mntpt=/media/da0"},
		{{{"add", "/dev/da0"}}, mounted_by_it({"mount", "/dev/da0", "/media/da0"})}},
	// Unless it is gone, or mounted already.
	RestartCase{"CutShortAndGone", {stick("/dev/da0")}, "", true, {}, {},
		{{{"remove", "/dev/da0"}}}},
	RestartCase{"CutShortAndMountedMeanwhile", {stick("/dev/da0")}, "", true,
		{stick("/dev/da0", ":mntpt=/media/da0")}, {},
		{{{"mount", "/dev/da0", "/media/da0"}}}}),
	[](const auto &info) { return std::string(info.param.name); });

// A device that comes mounted is left to whoever mounted it: no mount, and
// no thread that would unmount it. Without a thread its record goes with
// its removal, and an event that still names it finds no device; the new
// device beside it, mounted and given a thread, keeps its record.
TEST_F(KeepRunningTest, AnAddedDeviceThatComesMountedGetsNoThread)
{
	daemon.greet({}).hang_up().next_client()
	    .greet({stick("/dev/da0", ":mntpt=/media/da0"), stick("/dev/da1")})
	    .reply("O:mntpt=/media/da1")
	    .send("-:dev=/dev/da0\nM:dev=/dev/da0:mntpt=/media/again\n"
		  "-:dev=/dev/da1\nM:dev=/dev/da1:mntpt=/media/again\n")
	    .hang_up().next_client().send("E:code=258\n").hang_up();
	daemon.start();
	auto r = run(Args{"-r", "-a", "-U", "3600"} + all_hooks(), options_);
	EXPECT_EQ(r.err, kLost + kBack + "radoz-ode: Unknown device /dev/da0\n" + kLost + kRefused);
	EXPECT_EQ(records(hooks_), (Records{{"add", "/dev/da0"}, {"add", "/dev/da1"},
	    {"mount", "/dev/da1", "/media/da1"}, {"remove", "/dev/da0"}, {"remove", "/dev/da1"},
	    {"mount", "/dev/da1", "/media/again"}}));
	EXPECT_EQ(daemon.lines(1), Args{"mount /dev/da1"});
}

}  // namespace
