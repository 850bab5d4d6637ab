// Where the simulator writes: device nodes only inside the node directory,
// mount points only inside the mount-point directory. A device whose paths
// would lead elsewhere is refused, and what the simulator made goes again
// when it stops, while what it found stays.
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <utility>

#include <gtest/gtest.h>

#include "sim_harness.h"

using namespace simtest;
namespace fs = std::filesystem;

namespace {

// A temporary directory for the paths that the simulator is given, apart
// from the one of its sockets.
struct temp_tree {
	temp_tree()
	{
		char pattern[] = "/tmp/duzed-sim-paths.XXXXXX";
		if (mkdtemp(pattern))
			dir = pattern;
		else
			ADD_FAILURE() << "mkdtemp failed";
	}
	~temp_tree()
	{
		std::error_code ignored;
		if (!dir.empty())
			fs::remove_all(dir, ignored);
	}
	temp_tree(const temp_tree &) = delete;
	temp_tree &operator=(const temp_tree &) = delete;

	std::string dir;
};

// Everything below root, as paths relative to it.
std::set<std::string> tree(const std::string &root)
{
	std::set<std::string> paths;
	for (const auto &entry : fs::recursive_directory_iterator(root))
		paths.insert(fs::relative(entry.path(), root).string());
	return paths;
}

std::string resolved(const std::string &path)
{
	char buffer[PATH_MAX];
	return realpath(path.c_str(), buffer) ? buffer : path;
}

const std::string dev_refusal =
	"dev= must be /dev/ followed by a path without empty, \".\" or \"..\" components";

struct bad_device {
	std::string fields;
	bool for_mntpt; // refused for its mount point, else for its device path
};

// Every escape leads to a path in the test's own directory, so that where
// a device is taken in after all, what it makes there shows.
TEST(SimPathsTest, DevicesLeadingOutOfTheirDirectoriesAreRefusedInEveryForm)
{
	temp_tree t;
	std::string media = t.dir + "/inner/media";
	std::string nodes = t.dir + "/dev";
	running_sim sim{{"# no devices\n", {"-d", media, "-n", nodes}}};
	std::string outside = resolved(media) + "/../../outside";
	const std::vector<bad_device> cases{
		{"dev=/dev/../escape/plugged:type=USBDISK", false},
		{"dev=/dev/:type=USBDISK", false},
		{"dev=/dev//da0:type=USBDISK", false},
		{"dev=/dev/da0/:type=USBDISK", false},
		{"dev=/dev/./da0:type=USBDISK", false},
		{"dev=/dev/usb/..:type=USBDISK", false},
		{"dev=/tmp/da0:type=USBDISK", false},
		{"type=USBDISK", false},
		{"dev=/dev/da1:type=USBDISK:mntpt=../../escape", true},
		{"dev=/dev/da1:type=USBDISK:mntpt=./da1", true},
		{"dev=/dev/da1:type=USBDISK:mntpt=a//b", true},
		{"dev=/dev/da1:type=USBDISK:mntpt=" + t.dir + "/outside/da1", true},
		{"dev=/dev/da1:type=USBDISK:mntpt=" + outside, true},
	};
	std::string mntpt_refusal = "mntpt= must lie under " + resolved(media) + " or name an existing directory";
	std::string file = sim.dir() + "/bad.scenario";
	for (const auto &row : cases) {
		SCOPED_TRACE(row.fields);
		const std::string &reason = row.for_mntpt ? mntpt_refusal : dev_refusal;
		// On a socket that cannot be made, so that a simulator which took
		// the device in would still stop at once.
		for (const auto &[text, line] : std::vector<std::pair<std::string, int>>{
		         {"device " + row.fields + "\n", 1},
		         {"# plugged in later\nafter 0.1 add " + row.fields + "\n", 2}}) {
			std::ofstream(file) << text;
			e2e::RunResult r = e2e::run(sim_program(),
			    {"-s", sim.dir() + "/none/s", "-d", media, "-n", nodes, "-f", file});
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err, "duzed-sim: " + file + ": line " + std::to_string(line) + ": " + reason + "\n");
		}
		e2e::RunResult r = sim.control({"add", row.fields});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "duzed-sim: " + reason + "\n");
	}
	sim_client c(sim.socket_path());
	EXPECT_EQ(c.read_greeting(), std::vector<std::string>{"="});
	EXPECT_EQ(tree(t.dir), (std::set<std::string>{"inner", "inner/media"}));

	e2e::RunResult stopped = sim.stop();
	EXPECT_EQ(stopped.status, 0) << stopped.err;
	EXPECT_EQ(tree(t.dir), std::set<std::string>{}) << "the mount-point directory it made goes";
}

TEST(SimPathsTest, MountPointsLieInsideOrAreFoundAndOnlyTheMadeOnesGo)
{
	temp_tree t;
	std::string media = t.dir + "/media";
	fs::create_directories(media + "/pre");
	fs::create_directory(t.dir + "/kept");
	std::string m = resolved(media);
	running_sim sim{{"device dev=/dev/da0:type=USBDISK:mntpt=deep/er\n"
	                 "device dev=/dev/da1:type=USBDISK:mntpt=" + m + "/abs/x\n"
	                 "device dev=/dev/da2:type=USBDISK:mntpt=pre\n"
	                 "device dev=/dev/da3:type=USBDISK:mntpt=" + t.dir + "/kept\n"
	                 "device dev=/dev/ada0p2:type=HDD:mntpt=/\n"
	                 "device dev=/dev/.x/..y:type=HDD\n",
	                 {"-d", media}}};
	e2e::RunResult added = sim.control({"add", "dev=/dev/da4:type=USBDISK:mntpt=late/one"});
	EXPECT_EQ(added.status, 0) << added.err;

	sim_client c(sim.socket_path());
	std::string usb = ":cmds=mount,unmount,eject,size";
	EXPECT_EQ(c.read_greeting(), (std::vector<std::string>{
		"+:dev=/dev/da0:type=USBDISK:mntpt=" + m + "/deep/er" + usb,
		"+:dev=/dev/da1:type=USBDISK:mntpt=" + m + "/abs/x" + usb,
		"+:dev=/dev/da2:type=USBDISK:mntpt=" + m + "/pre" + usb,
		"+:dev=/dev/da3:type=USBDISK:mntpt=" + t.dir + "/kept" + usb,
		"+:dev=/dev/ada0p2:type=HDD:mntpt=/:cmds=mount,unmount,size",
		"+:dev=/dev/.x/..y:type=HDD:cmds=mount,unmount,size",
		"+:dev=/dev/da4:type=USBDISK:mntpt=" + m + "/late/one" + usb,
		"="}));
	EXPECT_EQ(tree(t.dir), (std::set<std::string>{"kept", "media", "media/pre", "media/deep", "media/deep/er",
	                                              "media/abs", "media/abs/x", "media/late", "media/late/one"}));

	for (const char *dev : {"/dev/da0", "/dev/da2", "/dev/da3"})
		EXPECT_EQ(c.request(std::string("unmount ") + dev), std::string("O:command=unmount:dev=") + dev);
	EXPECT_EQ(c.request("mount /dev/da0"), "O:command=mount:dev=/dev/da0:mntpt=" + m + "/da0");
	EXPECT_EQ(tree(t.dir), (std::set<std::string>{"kept", "media", "media/pre", "media/deep", "media/da0",
	                                              "media/abs", "media/abs/x", "media/late", "media/late/one"}));

	e2e::RunResult stopped = sim.stop();
	EXPECT_EQ(stopped.status, 0) << stopped.err;
	EXPECT_EQ(tree(t.dir), (std::set<std::string>{"kept", "media", "media/pre"}));
}

} // namespace
