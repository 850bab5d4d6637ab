// The automounter: one per user, it mounts what can be mounted and is not
// blacklisted, at the start and whenever a device is added, and with -U
// keeps trying to unmount those devices again.
//
// Every automounter runs with a home directory of the test's own, where it
// puts its lock file. Most scripts end with the daemon hanging up after its
// last reply, so the tool ends with all it has done and written.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "tool_test.h"

namespace {

using Args = std::vector<std::string>;
using Records = std::vector<std::vector<std::string>>;

struct BlacklistCase {
	const char *name;
	Args args;
	Args mounted;
	std::string warnings;
};

void PrintTo(const BlacklistCase &c, std::ostream *os) { *os << c.name; }

// The blacklist tests take their case as the test's parameter.
class AutomountTest : public ToolTest,
		      public ::testing::WithParamInterface<BlacklistCase> {
protected:
	void SetUp() override
	{
		ToolTest::SetUp();
		if (IsSkipped())
			return;
		home_ = private_home();
		options_.home_over = home_;
		log_ = scratch() + "/hooks";
	}

	Args hook(const std::string &event, const std::string &file,
	    const Args &words) const
	{
		return recording_hook(event, file, words);
	}
	// radoz-ode -a with these arguments and hooks for mount, unmount and
	// add events that record "event device [mount point]" in the log.
	Args automounter_args(const Args &args) const
	{
		Args all{"-a"};
		all.insert(all.end(), args.begin(), args.end());
		for (const Args &h : {hook("mount", log_, {"%d", "%m"}),
			 hook("unmount", log_, {"%d", "%m"}), hook("add", log_, {"%d"})})
			all.insert(all.end(), h.begin(), h.end());
		return all;
	}
	e2e::RunResult automount(const Args &args = {})
	{
		return run(automounter_args(args), options_);
	}
	e2e::Child start_automounter(const Args &args = {})
	{
		return start(automounter_args(args), options_);
	}
	Records hook_runs() const { return records(log_); }

	std::string home_;
	std::string log_;
	e2e::RunOptions options_;
};

TEST_F(AutomountTest, InitialPassMountsWhatIsMountableInListOrder)
{
	daemon.greet({add_line("/dev/da0"),
		      add_line("/dev/da1", ":mntpt=/media/da1"),
		      "+:dev=/dev/cd0:type=DVD:cmds=eject",
		      add_line("/dev/zero"),
		      add_line("/dev/da2")})
	    .reply("E:code=260")  // newest first: da2
	    .reply("O:mntpt=/media/da0")
	    .hang_up();
	daemon.start();
	auto r = automount({"-b", "zero"});
	EXPECT_EQ(daemon.lines(), (Args{"mount /dev/da2", "mount /dev/da0"}));
	EXPECT_EQ(r.err, "radoz-ode: Mouting of /dev/da2 failed: Device busy\n" + kHungUp);
	EXPECT_EQ(r.status, 1);
	// The hook runs after every attempt; a device never mounted has no %m.
	EXPECT_EQ(hook_runs(), (Records{{"mount", "/dev/da2", ""},
			       {"mount", "/dev/da0", "/media/da0"}}));
}

TEST_F(AutomountTest, AddedDevicesAreMountedUnlessTheyCannotBeOrAreBlacklisted)
{
	daemon.greet({})
	    .send(add_line("/dev/da0") + "\n")
	    .reply("O:mntpt=/media/da0")
	    .send("+:dev=/dev/cd0:type=DVD:cmds=eject\n" +
		add_line("/dev/da1", ":volid=Skip") + "\n" + add_line("/dev/da2") + "\n")
	    .reply("E:code=258")
	    .hang_up();
	daemon.start();
	auto r = automount({"-b", "volid=skip"});
	EXPECT_EQ(daemon.lines(), (Args{"mount /dev/da0", "mount /dev/da2"}));
	EXPECT_EQ(r.err, "radoz-ode: Mouting of /dev/da2 failed: Permission denied\n" + kHungUp);
	EXPECT_EQ(hook_runs(), (Records{{"add", "/dev/da0"},
			       {"mount", "/dev/da0", "/media/da0"},
			       {"add", "/dev/cd0"},
			       {"add", "/dev/da1"},
			       {"add", "/dev/da2"},
			       {"mount", "/dev/da2", ""}}));
}

TEST_F(AutomountTest, OnlyOneAutomounterPerUserWhileListenersRunBeside)
{
	daemon.greet({add_line("/dev/da0")}).reply("O:mntpt=/media/da0")
	    .next_client().greet({})
	    .next_client().greet({}).send("+:dev=/dev/cd0:type=DVD\n");
	daemon.start();
	auto first = start_automounter();
	ASSERT_TRUE(daemon.wait_for_lines(1));  // past its lock

	auto second = run({"-a"}, options_);
	EXPECT_EQ(second.err, "radoz-ode: Another instance of 'radoz-ode -a' is already running.\n");
	EXPECT_EQ(second.status, 1);
	EXPECT_EQ(daemon.lines(1), Args{});

	std::string listened = scratch() + "/listener";
	auto listener = start(hook("add", listened, {"%d"}), options_);
	EXPECT_EQ(wait_for_records(listened, 1), (Records{{"add", "/dev/cd0"}}));

	struct stat st{};
	ASSERT_EQ(stat((home_ + "/.radoz-ode.lock").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0600u);
}

const std::string kNoSuch = "radoz-ode: realpath(/dev/nosuch): No such file or directory\n";

// Path entries must resolve: they name device files of this very system.
TEST_P(AutomountTest, BlacklistLeavesMatchingDevicesAlone)
{
	daemon.greet({add_line("/dev/null"),
		      add_line("/dev/zero", ":volid=BACKUP"),
		      add_line("/dev/full", ":volid=backup2"),
		      add_line("/dev/da0", ":volid=Data")});
	for (size_t i = 0; i < GetParam().mounted.size(); i++)
		daemon.reply("O:mntpt=/media/auto");
	daemon.hang_up();
	daemon.start();
	auto r = automount(GetParam().args);
	Args sent;
	for (const std::string &dev : GetParam().mounted)
		sent.push_back("mount " + dev);
	EXPECT_EQ(daemon.lines(), sent);
	EXPECT_EQ(r.err, GetParam().warnings + kHungUp);
}

INSTANTIATE_TEST_SUITE_P(, AutomountTest, ::testing::Values(
	BlacklistCase{"BareName", {"-b", "null"},
		{"/dev/da0", "/dev/full", "/dev/zero"}, ""},
	BlacklistCase{"DevPath", {"-b", "/dev/zero"},
		{"/dev/da0", "/dev/full", "/dev/null"}, ""},
	BlacklistCase{"DevPathResolved", {"-b", "/dev/../dev/./full"},
		{"/dev/da0", "/dev/zero", "/dev/null"}, ""},
	BlacklistCase{"LabelIgnoringCaseNotItsLongerKin", {"-b", "volid=backup"},
		{"/dev/da0", "/dev/full", "/dev/null"}, ""},
	BlacklistCase{"LabelThatOnlyStartsTheSame", {"-b", "volid=Dat"},
		{"/dev/da0", "/dev/full", "/dev/zero", "/dev/null"}, ""},
	BlacklistCase{"SeveralListsAndEntries", {"-b", "null,volid=data", "-b", "zero"},
		{"/dev/full"}, ""},
	BlacklistCase{"UnresolvableWarnsAtEveryTest", {"-b", "/dev/nosuch"},
		{"/dev/da0", "/dev/full", "/dev/zero", "/dev/null"},
		kNoSuch + kNoSuch + kNoSuch + kNoSuch},
	BlacklistCase{"UnresolvableBareNameBeforeAMatch", {"-b", "nosuch,null"},
		{"/dev/da0", "/dev/full", "/dev/zero"},
		kNoSuch + kNoSuch + kNoSuch + kNoSuch}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(AutomountTest, UnmountIsRetriedEveryIntervalAndOnlyBusyIsQuiet)
{
	daemon.greet({add_line("/dev/da0")})
	    .reply("O:mntpt=/media/da0")
	    .reply("E:code=260")
	    .reply("E:code=258")
	    .reply("E:code=16")
	    .reply("E:code=271")
	    .reply("O")
	    .hang_up();
	daemon.start();
	auto r = automount({"-U", "1"});
	EXPECT_EQ(daemon.lines(), (Args{"mount /dev/da0", "unmount /dev/da0",
		"unmount /dev/da0", "unmount /dev/da0", "unmount /dev/da0",
		"unmount /dev/da0"}));
	EXPECT_EQ(r.err, "radoz-ode: Permission denied\nradoz-ode: Invalid argument\n" + kHungUp);
	EXPECT_EQ(hook_runs(), (Records{{"mount", "/dev/da0", "/media/da0"},
			       {"unmount", "/dev/da0", "/media/da0"}}));
}

// The unmount event comes well after /dev/da0's thread went back to sleep
// from a busy reply, so that the event wakes it with more than a whole
// second of its interval left.
TEST_F(AutomountTest, UnmountEventEndsTheThreadOfThatDeviceOnly)
{
	daemon.greet({add_line("/dev/da0")})
	    .reply("O:mntpt=/media/da0")
	    .await_lines(2)
	    .send("E:code=260\n" + add_line("/dev/da1") + "\n")
	    .reply("O:mntpt=/media/da1")
	    .send("U:dev=/dev/da0\n")
	    .reply("O")  // to da1's thread
	    .hang_up();
	daemon.start();
	auto r = automount({"-U", "2"});
	EXPECT_EQ(daemon.lines(), (Args{"mount /dev/da0", "unmount /dev/da0",
		"mount /dev/da1", "unmount /dev/da1"}));
	EXPECT_EQ(r.err, kHungUp);
	// da0's unmount hook comes from the event, once; da1's from its thread.
	EXPECT_EQ(hook_runs(), (Records{{"mount", "/dev/da0", "/media/da0"},
			       {"add", "/dev/da1"},
			       {"mount", "/dev/da1", "/media/da1"},
			       {"unmount", "/dev/da0", "/media/da0"},
			       {"unmount", "/dev/da1", "/media/da1"}}));
}

// Lines that come in while the tool waits for a reply are kept for the loop,
// which must act on them without waiting for the daemon to say more: the
// daemon's script says nothing more until the tool has acted.
TEST_F(AutomountTest, EventThatCameWithAThreadsReplyIsActedOn)
{
	daemon.greet({add_line("/dev/da0")})
	    .reply("O:mntpt=/media/da0")
	    .await_lines(2)
	    .send(add_line("/dev/da1") + "\nO\n")
	    .reply("O:mntpt=/media/da1")
	    .reply("O")
	    .hang_up();
	daemon.start();
	auto r = automount({"-U", "1"});
	EXPECT_EQ(daemon.lines(), (Args{"mount /dev/da0", "unmount /dev/da0",
		"mount /dev/da1", "unmount /dev/da1"}));
	EXPECT_EQ(r.err, kHungUp);
	EXPECT_EQ(hook_runs(), (Records{{"mount", "/dev/da0", "/media/da0"},
			       {"unmount", "/dev/da0", "/media/da0"},
			       {"add", "/dev/da1"},
			       {"mount", "/dev/da1", "/media/da1"},
			       {"unmount", "/dev/da1", "/media/da1"}}));
}

TEST_F(AutomountTest, EventThatCameWithAnInitialMountReplyIsActedOn)
{
	daemon.greet({add_line("/dev/da0")})
	    .await_lines(1)
	    .send(add_line("/dev/da1") + "\nO:mntpt=/media/da0\n")
	    .reply("O:mntpt=/media/da1")
	    .hang_up();
	daemon.start();
	auto r = automount();
	EXPECT_EQ(daemon.lines(), (Args{"mount /dev/da0", "mount /dev/da1"}));
	EXPECT_EQ(r.err, kHungUp);
	EXPECT_EQ(hook_runs(), (Records{{"mount", "/dev/da0", "/media/da0"},
			       {"add", "/dev/da1"},
			       {"mount", "/dev/da1", "/media/da1"}}));
}

// The mount of the first device of a burst waits for its reply behind the
// rest of the burst, far more than the library's event queue of 64 lines
// holds: none of them may be lost, and no reply taken for another's.
TEST_F(AutomountTest, BurstOfAddedDevicesIsMountedInFull)
{
	constexpr int kDevices = 1000;
	std::string burst;
	for (int i = 0; i < kDevices; i++)
		burst += add_line("/dev/b" + std::to_string(i)) + "\n";
	daemon.greet({}).send(burst);
	for (int i = 0; i < kDevices; i++)
		daemon.reply("O:mntpt=/media/b" + std::to_string(i));
	daemon.hang_up();
	daemon.start();
	auto r = automount();
	Args sent;
	Records runs;
	for (int i = 0; i < kDevices; i++) {
		std::string dev = "/dev/b" + std::to_string(i);
		sent.push_back("mount " + dev);
		runs.push_back({"add", dev});
		runs.push_back({"mount", dev, "/media/b" + std::to_string(i)});
	}
	EXPECT_EQ(daemon.lines(), sent);
	EXPECT_EQ(r.err, kHungUp);
	EXPECT_EQ(hook_runs(), runs);
}

// The resident memory of a running program, in kilobytes.
long resident_kb(pid_t pid)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("VmRSS:", 0) == 0)
			return std::stol(line.substr(6));
	}
	return -1;
}

// A session's automounter sees sticks come, get mounted, get unmounted by
// their threads and go, day after day. Each thread has ended before its
// device goes, so the loop frees the record: the tool's memory stays flat
// however many devices have come and gone.
TEST_F(AutomountTest, RecordsOfDevicesThatCameAndWentAreFreed)
{
	constexpr int kWarmUp = 200, kCycles = 2000;
	// Long labels make each kept record weigh.
	const std::string label(500, 'L');
	daemon.greet({});
	for (int i = 0; i < kWarmUp + kCycles; i++) {
		std::string n = std::to_string(i);
		daemon.send(add_line("/dev/c" + n, ":volid=" + label + n) + "\n")
		    .reply("O:mntpt=/media/c" + n)
		    .reply("O")  // to the device's thread
		    .send("-:dev=/dev/c" + n + "\n");
	}
	// The mount of one more device shows that every removal before it has
	// been acted on.
	daemon.send(add_line("/dev/last") + "\n");
	daemon.start();
	// Every thread skips its sleep and unmounts at once.
	e2e::RunOptions options = options_;
	options.env = {"RADOZ_SLEEP_SKIP=1"};
	e2e::Child tool(RADOZ_ODE_SEAM_PATH, Args{"-a", "-U", "1"}, options);
	ASSERT_TRUE(daemon.wait_for_lines(2 * kWarmUp));
	long before = resident_kb(tool.pid());
	ASSERT_TRUE(daemon.wait_for_lines(2 * (kWarmUp + kCycles) + 1));
	long after = resident_kb(tool.pid());
	EXPECT_EQ(daemon.lines().back(), "mount /dev/last");
#ifndef QELMC_SANITIZED
	// The sanitizers hold freed memory back for a while; the figures mean
	// something only without them. Kept records would take over 1 MB.
	ASSERT_GT(before, 0);
	EXPECT_LT(after - before, 512) << "kB, after " << kCycles << " devices";
#else
	(void)before;
	(void)after;
#endif
}

TEST_F(AutomountTest, DaemonGoingAwayEndsTheTool)
{
	struct Case {
		const char *name;
		Args args;
		Args replies;
		size_t lines;  // the daemon hangs up once the tool has written these
		std::string err;
	} cases[] = {
		{"idle", {}, {"O:mntpt=/media/da0"}, 1, kHungUp},
		{"while mounting", {}, {}, 1,
			"radoz-ode: Error: qelmc_mount(/dev/da0): Error: read_event(): "
			"Lost connection to DUZED\n" + kHungUp},
		{"while a thread unmounts", {"-U", "1"}, {"O:mntpt=/media/da0"}, 2,
			"radoz-ode: Error: read_event(): Lost connection to DUZED\n"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		FakeDaemon d(kSocketPath);
		d.greet({add_line("/dev/da0")});
		for (const std::string &line : k.replies)
			d.reply(line);
		d.await_lines(k.lines).hang_up();
		d.start();
		auto r = automount(k.args);
		EXPECT_EQ(r.err, k.err);
		EXPECT_EQ(r.status, 1);
	}
}

// Hook commands get no descriptor of the lock file. They could not hold the
// lock anyway: lockf locks belong to the process that took them, and
// neither fork nor exec passes them on. The descriptor is closed on exec for
// tidiness: a hook gets the descriptors it was meant to get and no more.
TEST_F(AutomountTest, HooksDoNotInheritTheLockFile)
{
	daemon.greet({add_line("/dev/da0")}).reply("O:mntpt=/media/da0").hang_up();
	daemon.start();
	std::string fds = scratch() + "/fds";
	auto r = run({"-a", "-L", "mount", "/bin/sh", "-c", "ls -l /proc/$$/fd > " + fds, ";"},
	    options_);
	EXPECT_EQ(r.err, kHungUp);
	std::ifstream in(fds);
	std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_NE(listing, "") << "the hook did not run";
	EXPECT_EQ(listing.find(".radoz-ode.lock"), std::string::npos) << listing;
}

// A lock path cut to fit its buffer would lock some other file.
TEST_F(AutomountTest, HomeTooLongForTheLockPathIsRefused)
{
	daemon.greet({}).hang_up();
	daemon.start();
	// Each name fits, and the whole fits the system's own limit.
	std::string long_home;
	for (int i = 0; i < 6; i++)
		long_home += "/" + std::string(200, 'h');
	std::string passwd = scratch() + "/passwd";
	std::ofstream(passwd) << "tester:x:" << getuid() << ":" << getgid() << "::" << long_home
			      << ":/bin/sh\n";
	e2e::RunOptions options = options_;
	options.passwd_over = passwd;
	auto r = run({"-a"}, options);
	EXPECT_EQ(r.err, "radoz-ode: Couldn't open/create " + long_home +
	    "/.radoz-ode.lock: File name too long\n");
	EXPECT_EQ(r.status, 1);
}

// A home directory that is not absolute would put the lock file wherever
// the tool was started: two automounters of one user would both run. (An
// empty one is refused by the same test; it is not tried here, as a tool
// that took it would make its lock file at the real root.)
TEST_F(AutomountTest, HomeThatIsNotAbsoluteIsRefused)
{
	for (std::string home : {".", "relative/home"}) {
		FakeDaemon d(kSocketPath);
		d.greet({}).hang_up();
		d.start();
		std::string passwd = scratch() + "/passwd";
		std::ofstream(passwd) << "tester:x:" << getuid() << ":" << getgid() << "::" << home
				      << ":/bin/sh\n";
		e2e::RunOptions options = options_;
		options.passwd_over = passwd;
		options.cwd = scratch();
		auto r = run({"-a"}, options);
		EXPECT_EQ(r.err, "radoz-ode: Home directory '" + home +
		    "' is not an absolute path\n") << home;
		EXPECT_EQ(r.status, 1) << home;
	}
}

// What may stand at the lock path. Only a regular file, reached directly or
// through links, is locked; anything else ends the tool at once, FIFOs
// included, which would otherwise hold it in open until a reader came.
struct LockPathCase {
	const char *name;
	// Puts something at the lock path of the test's home; returns a
	// descriptor to close after the run, or -1.
	std::function<int(const std::string &lock)> prepare;
	std::string reason;  // after "Couldn't open/create PATH: "; empty: locked
};

TEST_F(AutomountTest, OnlyARegularFileAtTheLockPathIsLocked)
{
	daemon.greet({}).hang_up();
	daemon.start();
	std::string elsewhere = scratch() + "/elsewhere";
	const LockPathCase cases[] = {
		{"a FIFO", [](const std::string &lock) { return mkfifo(lock.c_str(), 0600), -1; },
		 "No such device or address"},
		{"a FIFO with a reader",
		 [](const std::string &lock) {
			 mkfifo(lock.c_str(), 0600);
			 return open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		 },
		 "Not a regular file"},
		{"a directory",
		 [](const std::string &lock) { return mkdir(lock.c_str(), 0700), -1; },
		 "Is a directory"},
		{"a socket",
		 [](const std::string &lock) {
			 sockaddr_un addr{};
			 addr.sun_family = AF_UNIX;
			 std::strncpy(addr.sun_path, lock.c_str(), sizeof addr.sun_path - 1);
			 int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
			 bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
			 return fd;
		 },
		 "No such device or address"},
		{"a link to /dev/null",
		 [](const std::string &lock) { return symlink("/dev/null", lock.c_str()), -1; },
		 "Not a regular file"},
		{"a link to a regular file yet to be made",
		 [&](const std::string &lock) { return symlink(elsewhere.c_str(), lock.c_str()), -1; },
		 ""},
	};
	const std::string lock = home_ + "/.radoz-ode.lock";
	for (const LockPathCase &c : cases) {
		std::filesystem::remove_all(lock);
		int fd = c.prepare(lock);
		auto r = automount();
		if (fd >= 0)
			close(fd);
		if (c.reason.empty()) {
			EXPECT_EQ(r.err, kHungUp) << c.name;
		} else {
			EXPECT_EQ(r.err, "radoz-ode: Couldn't open/create " + lock + ": " +
			    c.reason + "\n") << c.name;
			EXPECT_EQ(r.status, 1) << c.name;
		}
	}
	struct stat st{};
	EXPECT_EQ(stat(elsewhere.c_str(), &st), 0) << "no lock file made through the link";
	EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A home directory that is a symbolic link holds the lock file all the same.
TEST_F(AutomountTest, HomeThatIsALinkHoldsTheLockFile)
{
	daemon.greet({}).hang_up();
	daemon.start();
	std::string link = scratch() + "/home-link";
	ASSERT_EQ(symlink(home_.c_str(), link.c_str()), 0);
	std::string passwd = scratch() + "/passwd";
	std::ofstream(passwd) << "tester:x:" << getuid() << ":" << getgid() << "::" << link
			      << ":/bin/sh\n";
	e2e::RunOptions options = options_;
	options.passwd_over = passwd;
	EXPECT_EQ(run({"-a"}, options).err, kHungUp);
	struct stat st{};
	EXPECT_EQ(stat((home_ + "/.radoz-ode.lock").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
