// The tool against the device simulator instead of the scripted fake: the
// same conversation a user has with a live daemon.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tool_test.h"

namespace {

using namespace std::chrono_literals;

// Writes a two-device scenario, starts the simulator on it and waits for its socket. TearDown
// sends SIGTERM and expects a clean exit with status 0.
class SimulatorTest : public ToolTest {
protected:
	void SetUp() override
	{
		ToolTest::SetUp();
		if (IsSkipped())
			return;
		// Mount points land below this directory: mounting the STICK volume gives media +
		// "/STICK".
		media = scratch() + "/media";
		std::string scenario = scratch() + "/devices.scn";
		std::ofstream(scenario)
		    << "device dev=/dev/null:type=USBDISK:volid=STICK:fs=msdosfs\n"
		    << "device dev=/dev/zero:type=DVD:volid=MOVIE:fs=udf:mediasize=4700372992:used=4000000000\n";
		sim = std::make_unique<e2e::Child>(DUZED_SIM_PATH,
		    std::vector<std::string>{"-f", scenario, "-d", media});
		// The socket file appears once the simulator accepts connections.
		struct stat st;
		// Polls every 10 ms for up to 20 s. On timeout, ASSERT_LT returns from SetUp with sim
		// already set, so TearDown still stops the simulator.
		for (auto end = std::chrono::steady_clock::now() + 20s;
		     stat(kSocketPath.c_str(), &st) != 0;) {
			ASSERT_LT(std::chrono::steady_clock::now(), end) << "duzed-sim did not start";
			std::this_thread::sleep_for(10ms);
		}
	}
	void TearDown() override
	{
		// sim is null when the base SetUp skipped the test.
		if (sim) {
			kill(sim->pid(), SIGTERM);
			EXPECT_EQ(sim->wait().status, 0);
		}
		ToolTest::TearDown();
	}

	std::string media;
	std::unique_ptr<e2e::Child> sim;
};

TEST_F(SimulatorTest, ListMountUnmount)
{
	auto listed = run({"-l"});
	EXPECT_EQ(listed.out,
	    "dev=/dev/zero:volid=MOVIE:fsname=udf:type=dvd\n"
	    "dev=/dev/null:volid=STICK:fsname=msdosfs:type=usbdisk\n");
	EXPECT_EQ(listed.status, 0);

	auto mounted = run({"-m", "/dev/null"});
	EXPECT_EQ(mounted.status, 0) << mounted.err;
	auto after_mount = run({"-l"});
	EXPECT_EQ(after_mount.out,
	    "dev=/dev/zero:volid=MOVIE:fsname=udf:type=dvd\n"
	    "dev=/dev/null:volid=STICK:fsname=msdosfs:mntpt=" + media + "/STICK:type=usbdisk\n");

	auto again = run({"-m", "/dev/null"});
	// Only the text after the last carriage return is compared, so anything drawn before it is
	// ignored. Without any '\r', rfind gives npos, and npos + 1 wraps to 0, which keeps the whole
	// text.
	EXPECT_EQ(again.err.substr(again.err.rfind('\r') + 1),
	    "radoz-ode: Error: Device already mounted\n");
	EXPECT_EQ(again.status, 1);

	// Unmounts by mount point, with a trailing slash; the listing after it must match the first
	// one exactly.
	auto unmounted = run({"-u", media + "/STICK/"});
	EXPECT_EQ(unmounted.status, 0) << unmounted.err;
	auto after_unmount = run({"-l"});
	EXPECT_EQ(after_unmount.out, listed.out);

	auto size = run({"-s", "/dev/zero"});
	// free is 4700372992 - 4000000000 = 700372992, from the scenario's mediasize and used.
	EXPECT_EQ(size.out, "size=4700372992:used=4000000000:free=700372992\n");
	EXPECT_EQ(size.status, 0);
}

}  // namespace
