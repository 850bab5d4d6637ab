// Device nodes: with -n DIR the simulator makes the node of every device it
// reports in DIR before any client hears of the device, and takes it away
// when the device goes. Where mknod is refused (an ordinary user), the
// simulator runs in a user and mount namespace of its own, where it binds
// /dev/null over an empty file instead.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim_harness.h"

using namespace simtest;

namespace {

constexpr const char *one_stick = "device dev=/dev/da0:type=USBDISK:volid=STICK\n";

// Whether the simulator itself may mknod; otherwise how it is started.
std::vector<std::string> launcher_for_nodes()
{
	if (geteuid() == 0)
		return {};
	e2e::RunResult r = e2e::run("/bin/sh", {"-c", "unshare -r -m true"});
	if (r.status != 0)
		return {"(none)"};
	return {"/bin/sh", "-c", "exec unshare -r -m \"$0\" \"$@\""};
}

bool mounted_on(pid_t pid, const std::string &path)
{
	std::ifstream info("/proc/" + std::to_string(pid) + "/mountinfo");
	std::string line;
	while (std::getline(info, line)) {
		std::istringstream fields(line);
		std::string id, parent, numbers, root, mount_point;
		fields >> id >> parent >> numbers >> root >> mount_point;
		if (mount_point == path)
			return true;
	}
	return false;
}

// A character device node, or an empty file with one bound over it in the
// simulator's namespace.
bool node_made(const running_sim &sim, const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return false;
	return S_ISCHR(st.st_mode) || (S_ISREG(st.st_mode) && mounted_on(sim.pid(), path));
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

class SimNodesTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		launcher_ = launcher_for_nodes();
		if (launcher_ == std::vector<std::string>{"(none)"}) {
			const char *ci = std::getenv("CI");
			if (ci && std::string(ci) == "true")
				FAIL() << "cannot make device nodes: not root, and no user namespace";
			GTEST_SKIP() << "cannot make device nodes: not root, and no user namespace";
		}
	}

	sim_setup setup(std::string scenario, std::vector<std::string> args) const
	{
		return {std::move(scenario), std::move(args), launcher_};
	}

	std::vector<std::string> launcher_;
};

TEST_F(SimNodesTest, EveryReportedDeviceHasItsNodeBeforeClientsHearOfIt)
{
	char pattern[] = "/tmp/duzed-sim-nodes.XXXXXX";
	ASSERT_NE(mkdtemp(pattern), nullptr);
	std::string dev = std::string(pattern) + "/dev";
	{
		running_sim sim(setup(one_stick, {"-n", dev}));
		sim_client c(sim.socket_path());
		ASSERT_EQ(c.read_greeting().back(), "=");
		EXPECT_TRUE(node_made(sim, dev + "/da0"));

		ASSERT_EQ(sim.control({"add", "dev=/dev/usb/da1:type=USBDISK"}).status, 0);
		EXPECT_EQ(c.read_line().substr(0, 20), "+:dev=/dev/usb/da1:t");
		EXPECT_TRUE(node_made(sim, dev + "/usb/da1"));

		std::string image = sim.dir() + "/disk.img";
		std::ofstream(image) << "image";
		EXPECT_EQ(c.request("mdattach \"" + image + "\""), "O:command=mdattach:dev=/dev/md0");
		EXPECT_EQ(c.read_line().substr(0, 15), "+:dev=/dev/md0:");
		EXPECT_TRUE(node_made(sim, dev + "/md0"));

		ASSERT_EQ(sim.control({"remove", "/dev/usb/da1"}).status, 0);
		EXPECT_EQ(c.read_line(), "-:dev=/dev/usb/da1");
		EXPECT_FALSE(exists(dev + "/usb/da1"));
		EXPECT_EQ(c.request("eject /dev/da0"), "O:command=eject:dev=/dev/da0");
		EXPECT_EQ(c.read_line(), "-:dev=/dev/da0");
		EXPECT_FALSE(exists(dev + "/da0"));

		e2e::RunResult stopped = sim.stop();
		EXPECT_EQ(stopped.status, 0) << stopped.err;
		EXPECT_FALSE(exists(dev + "/md0"));
		EXPECT_FALSE(exists(dev)) << "the directories it made for nodes go too";
	}
	std::filesystem::remove_all(pattern);
}

// A device whose node cannot be made is not reported: at start the
// simulator gives up, later the request fails and nobody hears of it. A
// node is not made through a link that leads out of the node directory.
TEST_F(SimNodesTest, ADeviceWithoutANodeIsNotReported)
{
	char pattern[] = "/tmp/duzed-sim-nodes.XXXXXX";
	ASSERT_NE(mkdtemp(pattern), nullptr);
	std::string dev = std::string(pattern) + "/dev";
	std::string elsewhere = std::string(pattern) + "/elsewhere";
	ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
	ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
	std::ofstream(dev + "/usb") << "not a directory";
	ASSERT_EQ(symlink("../elsewhere", (dev + "/out").c_str()), 0);
	{
		running_sim sim(setup(one_stick, {"-n", dev}));
		sim_client c(sim.socket_path());
		ASSERT_EQ(c.read_greeting().back(), "=");
		for (std::string inner : {"usb", "out"}) {
			e2e::RunResult refused = sim.control({"add", "dev=/dev/" + inner + "/da1:type=USBDISK"});
			EXPECT_EQ(refused.status, 1);
			EXPECT_EQ(refused.err, "duzed-sim: cannot make device node " + dev + "/" + inner +
			                           "/da1: Not a directory\n");
			EXPECT_EQ(c.request("size /dev/" + inner + "/da1"),
			          "E:code=261:command=size:dev=/dev/" + inner + "/da1");
		}
		EXPECT_FALSE(exists(elsewhere + "/da1"));
	}
	std::string scenario = std::string(pattern) + "/stick.scenario";
	std::ofstream(scenario) << one_stick;
	e2e::RunResult at_start = e2e::run(sim_program(),
	    {"-s", std::string(pattern) + "/s", "-f", scenario, "-n", dev + "/usb"});
	EXPECT_EQ(at_start.status, 1);
	EXPECT_NE(at_start.err.find("cannot make device node " + dev + "/usb/da0"), std::string::npos)
	    << at_start.err;
	EXPECT_FALSE(exists(std::string(pattern) + "/s"));
	std::filesystem::remove_all(pattern);
}

} // namespace
