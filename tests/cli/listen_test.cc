// Listen mode: the tool stays connected and runs the user's hooks for the
// daemon's add, remove, mount and unmount events, one at a time, in the
// order the events arrive.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>

#include "tool_test.h"

namespace {

using Records = std::vector<std::vector<std::string>>;

// Shell syntax that must reach the hook untouched, "%d" included.
const std::string kShellLabel = "it's \"x\" $(touch pwned) ; ls | cat > out & `id` %d *";

// A line that runs no hook, for the tests of what comes after it.
struct QuietLine {
	const char *name;
	std::string line;
	std::string warning;
};
void PrintTo(const QuietLine &q, std::ostream *os) { *os << q.name; }

// The quiet line tests take their line as the test's parameter.
class ListenTest : public ToolTest,
		   public ::testing::WithParamInterface<QuietLine> {
protected:
	std::string record_file() { return scratch() + "/records"; }

	// The words of hooks for these events, each recording these words.
	std::vector<std::string> hooks(std::initializer_list<const char *> events,
	    const std::vector<std::string> &words)
	{
		std::vector<std::string> args;
		for (const char *event : events) {
			auto hook = recording_hook(event, record_file(), words);
			args.insert(args.end(), hook.begin(), hook.end());
		}
		return args;
	}

	// Ends a listener that is still running and collects what it wrote.
	static e2e::RunResult stop(e2e::Child &listener)
	{
		EXPECT_EQ(kill(listener.pid(), SIGTERM), 0) << std::strerror(errno);
		e2e::RunResult r = listener.wait();
		EXPECT_EQ(r.signal, SIGTERM) << "the listener had ended by itself: " << r.err;
		return r;
	}
};

TEST_F(ListenTest, HooksRunInEventOrderWithEachWordOneArgument)
{
	daemon.greet({"+:dev=/dev/da0:type=USBDISK:cmds=mount,unmount:volid=" + kShellLabel + ":fs=msdosfs",
		      "+:dev=/dev/cd0:type=DATACD:cmds=mount,eject:volid=DATA"})
	    .send("+:dev=/dev/fd0:type=FLOPPY\n"
		  "+:dev=/dev/da1:type=USBDISK\n"
		  "M:dev=/dev/da0:mntpt=/media/da0\n"
		  "U:dev=/dev/cd0\n"  // never mounted: no mount point
		  "U:dev=/dev/da0\n"  // still shows where it was mounted
		  "-:dev=/dev/fd0\n");
	daemon.start();
	std::vector<std::string> args;
	for (const auto &hook : {
		 recording_hook("add", record_file(), {"%d", "%t", "%l", "a b", "100%%", "%%d"}),
		 recording_hook("remove", record_file(), {"%d", "%l", "%t"}),
		 recording_hook("mount", record_file(), {"%l", "%m", "%t", "%d"}),
		 recording_hook("unmount", record_file(), {"%d", "%m", "%t"})})
		args.insert(args.end(), hook.begin(), hook.end());
	auto listener = start(args);
	EXPECT_EQ(wait_for_records(record_file(), 6), (Records{
		{"add", "/dev/fd0", "", "/dev/fd0", "a b", "100%", "%d"},
		{"add", "/dev/da1", "usbdisk", "/dev/da1", "a b", "100%", "%d"},
		{"mount", kShellLabel, "/media/da0", "usbdisk", "/dev/da0"},
		{"unmount", "/dev/cd0", "", "datacd"},
		{"unmount", "/dev/da0", "/media/da0", "usbdisk"},
		{"remove", "/dev/fd0", "/dev/fd0", ""},
	}));
	auto r = stop(listener);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "");
}

// A command word that expands to `length` bytes and runs record-args: the
// path prefix + "/dev/da0" is made a link to it.
std::string command_expanding_to(const std::string &dir, size_t length)
{
	std::string prefix = dir;
	size_t need = length - std::strlen("/dev/da0");
	while (need - prefix.size() > 400)
		prefix += "/" + std::string(199, 'p');
	size_t half = (need - prefix.size()) / 2;
	prefix += "/" + std::string(half - 1, 'q');
	prefix += "/" + std::string(need - prefix.size() - 1, 'r');
	std::filesystem::create_directories(prefix + "/dev");
	std::filesystem::create_symlink(RECORD_ARGS_PATH, prefix + "/dev/da0");
	return prefix + "%d";
}

TEST_F(ListenTest, WordsExpandingToExactly1023BytesRun)
{
	std::string command = command_expanding_to(scratch(), 1023);
	std::string argument = std::string(1023 - 8, 'x') + "%d";
	daemon.greet({"+:dev=/dev/da0:type=USBDISK"}).send("M:dev=/dev/da0:mntpt=/m\n");
	daemon.start();
	auto listener = start({"-L", "mount", command, record_file(), argument, ";"});
	EXPECT_EQ(wait_for_records(record_file(), 1),
	    (Records{{std::string(1023 - 8, 'x') + "/dev/da0"}}));
	EXPECT_EQ(stop(listener).err, "");
}

TEST_F(ListenTest, WordExpandingTo1024BytesEndsTheTool)
{
	std::string long_command = command_expanding_to(scratch(), 1024);
	std::string expanded_command = long_command.substr(0, long_command.size() - 2) + "/dev/da0";
	std::string padding(1024 - 8, 'x');
	struct Case {
		std::vector<std::string> hook;
		std::string err;
	} cases[] = {
		{{long_command, record_file(), "M"},
		 "radoz-ode: Error: Length of command, '" + expanded_command.substr(0, 1023) +
		     " ...', exceeds the limit of 1023 bytes!\n"},
		{{RECORD_ARGS_PATH, record_file(), padding + "%d"},
		 "radoz-ode: Error: Length of command argument 2, '" + padding + "/dev/da ...'"
		     ", exceeds the limit of 1023 bytes!\n"},
	};
	for (const Case &k : cases) {
		FakeDaemon d(kSocketPath);
		d.greet({"+:dev=/dev/da0:type=USBDISK"}).send("M:dev=/dev/da0:mntpt=/m\n");
		d.start();
		std::vector<std::string> args{"-L", "mount"};
		args.insert(args.end(), k.hook.begin(), k.hook.end());
		args.push_back(";");
		auto r = run(args);
		EXPECT_EQ(r.err, k.err);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(records(record_file()), Records{});
	}
}

TEST_F(ListenTest, CommandThatCannotRunIsReportedAndListeningGoesOn)
{
	daemon.greet({"+:dev=/dev/da0:type=USBDISK"})
	    .send("M:dev=/dev/da0:mntpt=/m1\nU:dev=/dev/da0\n"
		  "M:dev=/dev/da0:mntpt=/m2\nU:dev=/dev/da0\n");
	daemon.start();
	std::vector<std::string> args{"-L", "mount", "/nonexistent/cmd", "%d", ";"};
	auto hook = recording_hook("unmount", record_file(), {"%m"});
	args.insert(args.end(), hook.begin(), hook.end());
	auto listener = start(args);
	EXPECT_EQ(wait_for_records(record_file(), 2),
	    (Records{{"unmount", "/m1"}, {"unmount", "/m2"}}));
	std::string failure = std::string("radoz-ode: execvp(/nonexistent/cmd): ") +
	    std::strerror(ENOENT) + "\n";
	EXPECT_EQ(stop(listener).err, failure + failure);
}

// A script without a "#!" line runs through the shell, as execvp runs it,
// whether found through PATH or named by its path.
TEST_F(ListenTest, ScriptWithoutInterpreterLineRunsThroughTheShell)
{
	std::string script = scratch() + "/record-event";
	{
		std::ofstream out(script);
		out << "exec " << RECORD_ARGS_PATH << " \"$@\"\n";
	}
	std::filesystem::permissions(script, std::filesystem::perms::owner_all);
	daemon.greet({"+:dev=/dev/da0:type=USBDISK"})
	    .send("M:dev=/dev/da0:mntpt=/m1\nU:dev=/dev/da0\n");
	daemon.start();
	e2e::RunOptions options;
	options.env = {"PATH=" + scratch() + ":/usr/bin:/bin"};
	auto listener = start({"-L", "mount", "record-event", record_file(), "mount", "%d", ";",
	    "-L", "unmount", script, record_file(), "unmount", "%d", ";"}, options);
	EXPECT_EQ(wait_for_records(record_file(), 2),
	    (Records{{"mount", "/dev/da0"}, {"unmount", "/dev/da0"}}));
	EXPECT_EQ(stop(listener).err, "");
}

// The command is looked up along PATH as execvp looks it up: a file that is
// there but cannot run is passed over, and the one that does run goes to the
// shell if it has no "#!" line, whatever its name begins with.
TEST_F(ListenTest, CommandAlongPathRunsTheFileThatExecvpRuns)
{
	struct File {
		std::string path;  // from the working directory
		std::string first_line;
		bool executable;
	};
	struct Case {
		const char *name;
		std::vector<File> files;
		std::string path;
		std::string command;
		std::string ran;  // the file that recorded the run; "": none
		std::string err;
	} cases[] = {
		{"missing interpreter, then a script without \"#!\"",
		 {{"a/hk", "#!/nonexistent/interp\n", true}, {"b/hk", "", true}},
		 "a:b", "hk", "b/hk", ""},
		{"not executable, then executable",
		 {{"a/hk", "", false}, {"b/hk", "", true}}, "a:b", "hk", "b/hk", ""},
		{"only not executable", {{"a/hk", "", false}}, "a:b", "hk", "",
		 std::string("radoz-ode: execvp(hk): ") + std::strerror(EACCES) + "\n"},
		{"nowhere", {{"b/other", "", true}}, "a:b", "hk", "",
		 std::string("radoz-ode: execvp(hk): ") + std::strerror(ENOENT) + "\n"},
		{"an empty command", {{"a/other", "", true}}, "a:", "", "",
		 std::string("radoz-ode: execvp(): ") + std::strerror(ENOENT) + "\n"},
		{"empty entry, a name that begins with \"-\"",
		 {{"-xhk", "", true}}, "a:", "-xhk", "-xhk", ""},
		{"an entry that begins with \"-\"", {{"-x/hk", "", true}}, "a:-x", "hk", "-x/hk", ""},
		{"a path that begins with \"-\"", {{"-x/hk", "", true}}, "a", "-x/hk", "-x/hk", ""},
	};
	int n = 0;
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		std::string dir = scratch() + "/" + std::to_string(n++);
		std::string runs = dir + ".runs", done = dir + ".done";
		for (const File &f : k.files) {
			std::filesystem::path file = dir + "/" + f.path;
			std::filesystem::create_directories(file.parent_path());
			std::ofstream(file) << f.first_line << "exec " << RECORD_ARGS_PATH << " "
					    << runs << " " << f.path << "\n";
			std::filesystem::permissions(file, f.executable
				? std::filesystem::perms::owner_all
				: std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
		}
		FakeDaemon d(kSocketPath);
		d.greet({"+:dev=/dev/da0:type=USBDISK"})
		    .send("M:dev=/dev/da0:mntpt=/m1\nU:dev=/dev/da0\n");
		d.start();
		e2e::RunOptions options;
		options.env = {"PATH=" + k.path};
		options.cwd = dir;
		std::vector<std::string> args{"-L", "mount", k.command, ";"};
		auto marker = recording_hook("unmount", done, {});
		args.insert(args.end(), marker.begin(), marker.end());
		auto listener = start(args, options);
		// The unmount hook runs once the mount hook's command has ended.
		wait_for_records(done, 1);
		EXPECT_EQ(records(runs), k.ran.empty() ? Records{} : Records{{k.ran}});
		EXPECT_EQ(stop(listener).err, k.err);
	}
}

TEST_F(ListenTest, BurstOf500EventsRuns500HooksInOrder)
{
	std::string burst;
	Records expected;
	for (int i = 0; i < 500; i++) {
		if (i % 2 == 0) {
			burst += "M:dev=/dev/da0:mntpt=/media/" + std::to_string(i) + "\n";
			expected.push_back({"mount", "/media/" + std::to_string(i)});
		} else {
			burst += "U:dev=/dev/da0\n";
			expected.push_back({"unmount", "/media/" + std::to_string(i - 1)});
		}
	}
	daemon.greet({"+:dev=/dev/da0:type=USBDISK"}).send(burst);
	daemon.start();
	auto listener = start(hooks({"mount", "unmount"}, {"%m"}));
	EXPECT_EQ(wait_for_records(record_file(), 500), expected);
	EXPECT_EQ(stop(listener).err, "");
}

TEST_F(ListenTest, LostConnectionEndsTheTool)
{
	daemon.greet({"+:dev=/dev/da0:type=USBDISK"}).hang_up();
	daemon.start();
	auto r = run(hooks({"add", "remove", "mount", "unmount"}, {"%d"}));
	EXPECT_EQ(r.err, kHungUp);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 1);
}

// A daemon that goes away right after its last events: they are acted on
// before the loss ends the tool.
TEST_F(ListenTest, EventsJustBeforeTheDaemonGoesAwayRunTheirHooks)
{
	daemon.greet({"+:dev=/dev/da0:type=USBDISK", "+:dev=/dev/da1:type=USBDISK"})
	    .send("-:dev=/dev/da0\n-:dev=/dev/da1\n")
	    .hang_up();
	daemon.start();
	auto r = run(hooks({"remove"}, {"%d"}));
	EXPECT_EQ(records(record_file()), (Records{{"remove", "/dev/da0"}, {"remove", "/dev/da1"}}));
	EXPECT_EQ(r.err, kHungUp);
	EXPECT_EQ(r.status, 1);
}

TEST_F(ListenTest, ListenersRunSideBySide)
{
	daemon.greet({"+:dev=/dev/da0:type=USBDISK"})
	    .send("M:dev=/dev/da0:mntpt=/media/da0\nU:dev=/dev/da0\n");
	daemon.start();
	std::vector<std::string> files;
	std::vector<std::unique_ptr<e2e::Child>> listeners;
	for (int i = 0; i < 3; i++) {
		files.push_back(scratch() + "/records" + std::to_string(i));
		std::vector<std::string> args = recording_hook("mount", files.back(), {"%d"});
		auto unmount = recording_hook("unmount", files.back(), {"%d"});
		args.insert(args.end(), unmount.begin(), unmount.end());
		listeners.push_back(std::make_unique<e2e::Child>(RADOZ_ODE_PATH, args));
	}
	EXPECT_TRUE(daemon.wait_for_connections(3));
	for (const std::string &file : files)
		EXPECT_EQ(wait_for_records(file, 2),
		    (Records{{"mount", "/dev/da0"}, {"unmount", "/dev/da0"}})) << file;
	for (auto &listener : listeners)
		EXPECT_EQ(stop(*listener).err, "");
}

// A line that runs no hook, followed in the same write by events that do:
// those run although the daemon sends nothing more.
TEST_P(ListenTest, EventsAfterAQuietLineRunWithoutFurtherData)
{
	daemon.greet({"+:dev=/dev/da0:type=USBDISK:mntpt=/media/da0"})
	    .send(GetParam().line + "U:dev=/dev/da0\n-:dev=/dev/da0\n");
	daemon.start();
	auto listener = start(hooks({"add", "remove", "mount", "unmount"}, {"%d"}));
	EXPECT_EQ(wait_for_records(record_file(), 2),
	    (Records{{"unmount", "/dev/da0"}, {"remove", "/dev/da0"}}));
	EXPECT_EQ(stop(listener).err, GetParam().warning);
}

INSTANTIATE_TEST_SUITE_P(, ListenTest, ::testing::Values(
	QuietLine{"MountOfUnknownDevice", "M:dev=/dev/nope:mntpt=/x\n", "radoz-ode: Unknown device /dev/nope\n"},
	QuietLine{"UnmountOfUnknownDevice", "U:dev=/dev/nope\n", "radoz-ode: Unknown device /dev/nope\n"},
	QuietLine{"TwoUnknownDevices", "M:dev=/dev/a:mntpt=/x\nU:dev=/dev/b\n",
		  "radoz-ode: Unknown device /dev/a\nradoz-ode: Unknown device /dev/b\n"},
	QuietLine{"RemoveOfUnknownDevice", "-:dev=/dev/nope\n", ""},
	QuietLine{"RemoveWithoutDevice", "-\n", ""},
	QuietLine{"MountWithoutMountPoint", "M:dev=/dev/da0\n", ""},
	QuietLine{"TwoMountsWithoutMountPoint", "M:dev=/dev/da0\nM:dev=/dev/da0\n", ""},
	QuietLine{"InvalidEvent", "nonsense\n",
		  "radoz-ode: Unknown keyword 'nonsense'\nradoz-ode: Invalid event received.\n"},
	QuietLine{"ReplyNobodyAwaits", "O:mntpt=/x\n", ""},
	QuietLine{"EndOfList", "=\n", ""}),
	[](const auto &info) { return std::string(info.param.name); });

}  // namespace
