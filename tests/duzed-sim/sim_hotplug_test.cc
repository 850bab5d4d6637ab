// Devices that come and go while the simulator runs: requests from a
// second invocation, the scenario's script, and scenario files it rejects.
#include <fstream>
#include <set>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sim_harness.h"

using namespace simtest;

namespace {

constexpr const char *one_stick = "device dev=/dev/da0:type=USBDISK:volid=STICK\n";

// An added device is announced with "+:" to both clients, a mount by one reaches the other as M:,
// and once removed the device is unknown (code 261).
TEST(SimHotplugTest, ControlRequestsAddAndRemoveDevicesForEveryClient)
{
	running_sim sim{{one_stick, {}}};
	sim_client a(sim.socket_path());
	sim_client b(sim.socket_path());
	ASSERT_EQ(a.read_greeting().back(), "=");
	ASSERT_EQ(b.read_greeting().back(), "=");

	e2e::RunResult added = sim.control({"add", "dev=/dev/da1:type=USBDISK:volid=NEW:fs=msdosfs"});
	EXPECT_EQ(added.status, 0) << added.err;
	// The announcement repeats the given keys and appends cmds= with the commands the device
	// accepts.
	std::string plus = "+:dev=/dev/da1:type=USBDISK:volid=NEW:fs=msdosfs:cmds=mount,unmount,eject,size";
	EXPECT_EQ(a.read_line(), plus);
	EXPECT_EQ(b.read_line(), plus);
	// Only the reply's fixed start is compared; the rest differs from run to run.
	EXPECT_EQ(a.request("mount /dev/da1").substr(0, 29), "O:command=mount:dev=/dev/da1:");
	EXPECT_EQ(b.read_line().substr(0, 15), "M:dev=/dev/da1:");

	e2e::RunResult removed = sim.control({"remove", "/dev/da1"});
	EXPECT_EQ(removed.status, 0) << removed.err;
	EXPECT_EQ(a.read_line(), "-:dev=/dev/da1");
	EXPECT_EQ(b.read_line(), "-:dev=/dev/da1");
	EXPECT_EQ(a.request("size /dev/da1"), "E:code=261:command=size:dev=/dev/da1");
}

// Each bad request must exit 1 with its reason on stderr; a fresh greeting then shows that the
// device set is unchanged.
TEST(SimHotplugTest, BadControlRequestsFailWithAReasonAndChangeNothing)
{
	running_sim sim{{one_stick, {}}};
	struct bad_request {
		std::vector<std::string> words;
		std::string reason;
	};
	std::vector<bad_request> cases{
		{{"add", "dev=/dev/da0:type=USBDISK"}, "device /dev/da0 is already present"},
		{{"add", "dev=/dev/da5:type=TOASTER"}, "type= must be one of"},
		{{"add", "type=HDD"}, "dev= must be /dev/ followed by a path"},
		{{"remove", "/dev/da7"}, "no device /dev/da7"},
	};
	for (const auto &row : cases) {
		SCOPED_TRACE(row.words[0] + " " + row.words[1]);
		e2e::RunResult r = sim.control(row.words);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(row.reason), std::string::npos) << r.err;
	}
	sim_client c(sim.socket_path());
	EXPECT_EQ(c.read_greeting(), (std::vector<std::string>{
		"+:dev=/dev/da0:type=USBDISK:volid=STICK:cmds=mount,unmount,eject,size", "="}));

	// Nothing listens at this control path, so the request fails and names the path.
	e2e::RunResult nobody = e2e::run(sim_program(), {"-c", sim.dir() + "/nothing", "remove", "/dev/da0"});
	EXPECT_EQ(nobody.status, 1);
	EXPECT_NE(nobody.err.find(sim.dir() + "/nothing"), std::string::npos) << nobody.err;
}

// The client may connect before or after the script runs; either way the
// devices it knows must end up changed, and every change it is told of
// must be well formed.
TEST(SimHotplugTest, TheScenarioScriptAddsAndRemovesDevices)
{
	// The script lines use the "after SECONDS" form that BadScenarioFilesAreRejectedNamingTheLine
	// checks.
	running_sim sim{{std::string(one_stick) +
	                     "after 0.2 add dev=/dev/da1:type=USBDISK:volid=LATE\n"
	                     "after 0.2 remove /dev/da0\n",
	                 {}}};
	sim_client c(sim.socket_path());
	std::set<std::string> devices;
	// Greeting lines begin "+:dev=", six characters, so "+:dev=/dev/da0:type=..." yields
	// "/dev/da0".
	for (const auto &line : c.read_greeting())
		if (line != "=")
			devices.insert(line.substr(6, line.find(':', 6) - 6));
	// Holds whether the greeting already shows the script's effect or the changes arrive later; a
	// missing change ends in a no_line text and FAIL.
	while (devices != std::set<std::string>{"/dev/da1"}) {
		std::string line = c.read_line();
		if (line == "+:dev=/dev/da1:type=USBDISK:volid=LATE:cmds=mount,unmount,eject,size")
			devices.insert("/dev/da1");
		else if (line == "-:dev=/dev/da0")
			devices.erase("/dev/da0");
		else
			FAIL() << "unexpected: " << line;
	}
}

struct bad_scenario {
	std::string text;
	std::string message;
};

// Each row goes to a file that is started on; the simulator must exit 1, name the file and the
// line, and never create its socket.
TEST(SimHotplugTest, BadScenarioFilesAreRejectedNamingTheLine)
{
	std::vector<bad_scenario> cases{
		{"device dev=/dev/da0:type=TOASTER\n", "line 1: type= must be one of"},
		{"# two\n\ndevice dev=/dev/da0:type=HDD\ndevice dev=/dev/da0:type=HDD\n",
		 "line 4: device /dev/da0 is listed twice"},
		{"after soon add dev=/dev/da1:type=HDD\n", "line 1: 'after' needs a number of seconds"},
		{"after 1 plug dev=/dev/da1:type=HDD\n", "line 1: 'after SECONDS' must be followed by"},
		{"device dev=/dev/da0:type=HDD:colour=red\n", "line 1: unknown key 'colour'"},
		{"device dev=/dev/da0:type=HDD:mediasize=10:used=20\n", "line 1: used= is larger than mediasize="},
		{"device dev=/dev/da0:type=HDD:cmds=mount,fly\n", "line 1: unknown command word 'fly'"},
		{"plug /dev/da0\n", "line 1: unknown directive 'plug'"},
	};
	// Used only for its temporary directory, which its destructor deletes.
	running_sim scratch{{"", {}}};
	std::string file = scratch.dir() + "/bad.scenario";
	std::string socket = scratch.dir() + "/bad.socket";
	for (const auto &row : cases) {
		SCOPED_TRACE(row.text);
		std::ofstream(file) << row.text;
		e2e::RunResult r = e2e::run(sim_program(), {"-s", socket, "-f", file});
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(file + ": " + row.message), std::string::npos) << r.err;
		struct stat st;
		// A missing socket shows that the file is checked before the simulator listens.
		EXPECT_NE(stat(socket.c_str(), &st), 0) << "it never listened";
	}
}

TEST(SimHotplugTest, ThePrintedBuiltInSetReadsBackAsTheSameDevices)
{
	running_sim builtin;
	e2e::RunResult printed = e2e::run(sim_program(), {"--print-scenario"});
	ASSERT_EQ(printed.status, 0);
	running_sim copy{{printed.out, {}}};
	sim_client a(builtin.socket_path());
	sim_client b(copy.socket_path());
	std::vector<std::string> from_builtin = a.read_greeting();
	std::vector<std::string> from_copy = b.read_greeting();
	// Mount points lie under each simulator's own directory.
	for (auto *lines : {&from_builtin, &from_copy})
		for (auto &line : *lines)
			if (size_t at = line.find(":mntpt=/tmp/"); at != std::string::npos)
				line.erase(at, line.find(':', at + 1) - at);
	// The mntpt= erasure above removes the key up to the next colon, or to the end of the line
	// when it is last.
	EXPECT_EQ(from_builtin, from_copy);
}

TEST(SimHotplugTest, TheShippedExampleScenariosAreAccepted)
{
	for (const char *name : {"hotplug.scn"}) {
		std::string path = std::string(DUZED_SIM_SCENARIO_DIR) + "/" + name;
		SCOPED_TRACE(path);
		// The scenario text is empty, so the harness adds no -f of its own and the one in the
		// extra arguments is the only one.
		running_sim sim{{"", {"-f", path}}};
		sim_client c(sim.socket_path());
		EXPECT_EQ(c.read_greeting().back(), "=");
	}
}

} // namespace
