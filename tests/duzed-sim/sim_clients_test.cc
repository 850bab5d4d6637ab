// Many clients on one simulator: clients that vanish or stop reading,
// the connection limit, and the socket's life.
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>

#include <gtest/gtest.h>

#include "sim_harness.h"

using namespace simtest;

namespace {

// Uses lstat, so any file type counts and a symlink counts even when it leads nowhere.
bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// One client leaves mid-line, another leaves before its reply arrives; the simulator must still
// carry out the mount, announce it to the watcher, answer the watcher and accept a newcomer.
TEST(SimClientsTest, VanishingClientsDoNotDisturbTheOthers)
{
	running_sim sim;
	sim_client watcher(sim.socket_path());
	ASSERT_EQ(watcher.read_greeting().back(), "=");

	sim_client half_line(sim.socket_path());
	// No newline, so the simulator is left holding a partial line when the connection ends.
	half_line.send("mount /dev/d");
	half_line.disconnect();

	// Its reply goes to a socket nobody holds any more.
	sim_client hit_and_run(sim.socket_path());
	hit_and_run.send("mount /dev/da0\n");
	hit_and_run.disconnect();

	// The mount is announced to every client, so the watcher's next line is its M: notice; only
	// the first 17 characters are compared because the rest differs from run to run.
	std::string mounted = watcher.read_line();
	EXPECT_EQ(mounted.substr(0, 17), "M:dev=/dev/da0:mn") << mounted;
	// The device state made by the vanished client is kept: it can still be unmounted.
	EXPECT_EQ(watcher.request("unmount /dev/da0"), "O:command=unmount:dev=/dev/da0");

	sim_client newcomer(sim.socket_path());
	EXPECT_EQ(newcomer.read_greeting().back(), "=");
}

// Enough traffic to fill the silent client's socket and the simulator's
// limit of pending output for it, several times over.
TEST(SimClientsTest, AClientThatStopsReadingIsDroppedWithoutStallingTheOthers)
{
	running_sim sim;
	sim_client silent(sim.socket_path());
	sim_client busy(sim.socket_path());
	ASSERT_EQ(busy.read_greeting().back(), "=");

	// Each speed command gives busy two lines, the last a V: notice, so 100 rounds of 1000
	// commands queue 100000 notices for the silent client.
	constexpr int rounds = 100, batch = 1000;
	std::string commands;
	for (int i = 0; i < batch; i++)
		commands += "speed /dev/cd0 4\n";
	// Busy reads every line of a round before sending the next, so only the silent client can hold
	// the simulator back.
	for (int round = 0; round < rounds; round++) {
		busy.send(commands);
		std::string last;
		for (int line = 0; line < 2 * batch; line++)
			last = busy.read_line();
		// Stops at the first round that stalls; a stall shows up as a no_line text instead of the
		// notice.
		ASSERT_EQ(last, "V:dev=/dev/cd0:speed=4") << "round " << round;
	}
	// Drains whatever the silent client did receive, then requires that the simulator closed it
	// within the patience.
	EXPECT_TRUE(silent.closed_by_peer());
	EXPECT_EQ(busy.request("size /dev/da0").substr(0, 2), "O:");
}

TEST(SimClientsTest, ConnectionsBeyondTheLimitAreRefused)
{
	running_sim sim;
	// The simulator must accept exactly 128 clients; the 129th still connects but is told
	// E:code=262 and hung up on.
	constexpr int limit = 128;
	std::vector<std::unique_ptr<sim_client>> clients;
	for (int i = 0; i < limit; i++)
		clients.push_back(std::make_unique<sim_client>(sim.socket_path()));
	sim_client one_too_many(sim.socket_path());
	EXPECT_EQ(one_too_many.read_line(), "E:code=262");
	EXPECT_TRUE(one_too_many.closed_by_peer());

	// Once a client has gone, there is room again.
	clients[0]->send("quit\n");
	// Waiting for the close makes sure the slot is free before the next connection, which could
	// otherwise be refused.
	ASSERT_TRUE(clients[0]->closed_by_peer());
	sim_client next(sim.socket_path());
	EXPECT_EQ(next.read_greeting().back(), "=");
}

TEST(SimClientsTest, StopsOnSigtermAndTakesAwayWhatItMade)
{
	running_sim sim;
	sim_client c(sim.socket_path());
	ASSERT_EQ(c.read_greeting().back(), "=");
	// The mount creates a mount point under mount_dir, so the checks after the stop also cover its
	// removal.
	ASSERT_EQ(c.request("mount /dev/da0").substr(0, 2), "O:");

	e2e::RunResult r = sim.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_FALSE(exists(sim.socket_path()));
	EXPECT_FALSE(exists(sim.control_path()));
	EXPECT_FALSE(exists(sim.mount_dir())) << "mount points and their directory";
}

// A restart on the same sockets: its clients are hung up on, and the next
// ones hear of the devices of the new run.
TEST(SimClientsTest, RestartsAtOnceWithOtherDevices)
{
	// The braces give the scenario text and no extra arguments.
	running_sim sim{{"device dev=/dev/da0:type=USBDISK:volid=OLD\n", {}}};
	sim_client before(sim.socket_path());
	ASSERT_EQ(before.read_greeting(),
	    (std::vector<std::string>{"+:dev=/dev/da0:type=USBDISK:volid=OLD:cmds=mount,unmount,eject,size", "="}));

	// restart returns how the first run ended; the second listens on the same paths.
	e2e::RunResult first = sim.restart({"device dev=/dev/da1:type=USBDISK:volid=NEW\n", {}});
	EXPECT_EQ(first.status, 0) << first.err;
	EXPECT_TRUE(before.closed_by_peer());
	sim_client after(sim.socket_path());
	EXPECT_EQ(after.read_greeting(),
	    (std::vector<std::string>{"+:dev=/dev/da1:type=USBDISK:volid=NEW:cmds=mount,unmount,eject,size", "="}));
	// The new run also serves the control socket at the same path.
	EXPECT_EQ(sim.control({"remove", "/dev/da1"}).status, 0) << "the control socket too";
	EXPECT_EQ(after.read_line(), "-:dev=/dev/da1");
}

// Returns 0 for a missing path, which wait_until_replaced treats as not replaced yet.
ino_t inode_of(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Polls every 5 ms for up to 20 seconds until a file with a different inode stands at the path;
// false on the deadline.
bool wait_until_replaced(const std::string &path, ino_t old_inode)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	// Both checks are needed because the old file may be unlinked a moment before the new socket
	// is bound.
	while (inode_of(path) == old_inode || inode_of(path) == 0) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

// Leaves a socket file behind that nobody listens on.
void make_stale_socket(const std::string &path)
{
	// Zero-initialised, so copying at most size minus one bytes always leaves the path terminated.
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	// Binding creates the socket file; closing without listen leaves it refusing connections. An
	// ASSERT here returns only from this helper, which is why the caller wraps it in
	// ASSERT_NO_FATAL_FAILURE.
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
	close(fd);
}

// The stale case runs as a Child because that simulator keeps serving until it gets SIGTERM.
TEST(SimClientsTest, ReplacesAStaleSocketButNeverALiveOneOrAnotherFile)
{
	running_sim live;
	std::string dir = live.dir();
	auto start_on = [&](const std::string &socket) {
		return e2e::run(sim_program(), {"-s", socket, "-d", dir + "/other-media", "-f", "/dev/null"});
	};

	// The live socket still answers, so the second simulator must exit with status 1 and say "in
	// use".
	e2e::RunResult second = start_on(live.socket_path());
	EXPECT_EQ(second.status, 1);
	EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;
	sim_client c(live.socket_path());
	EXPECT_EQ(c.read_greeting().back(), "=") << "the running one still serves";

	std::string plain = dir + "/plain-file";
	// A regular file at the socket path must be refused and left with its content.
	std::ofstream(plain) << "keep me";
	e2e::RunResult on_file = start_on(plain);
	EXPECT_EQ(on_file.status, 1);
	EXPECT_NE(on_file.err.find("not a socket"), std::string::npos) << on_file.err;
	std::ifstream kept(plain);
	std::string content;
	std::getline(kept, content);
	EXPECT_EQ(content, "keep me");

	std::string stale = dir + "/stale.socket";
	make_stale_socket(stale);
	ino_t stale_inode = inode_of(stale);
	// /dev/null as the scenario file makes an empty scenario.
	e2e::Child revived(sim_program(), {"-s", stale, "-d", dir + "/other-media", "-f", "/dev/null"});
	// The stale file already exists, so only a new inode shows that the simulator has bound its
	// own socket.
	ASSERT_TRUE(wait_until_replaced(stale, stale_inode));
	sim_client d(stale);
	EXPECT_EQ(d.read_line(), "=") << "an empty scenario greets with the end mark alone";
	kill(revived.pid(), SIGTERM);
	EXPECT_EQ(revived.wait().status, 0);
}

// Someone else's socket at the simulator's paths, put there while it runs,
// outlives the simulator's stop.
TEST(SimClientsTest, LeavesSocketsThatAreNoLongerItsOwn)
{
	// The simulator's own files are renamed away and foreign stale sockets put in their place;
	// after the stop those inodes must still be at the paths, so it removed neither.
	running_sim sim;
	for (const std::string &path : {sim.socket_path(), sim.control_path()}) {
		ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0) << std::strerror(errno);
		ASSERT_NO_FATAL_FAILURE(make_stale_socket(path));
	}
	ino_t others[] = {inode_of(sim.socket_path()), inode_of(sim.control_path())};

	e2e::RunResult r = sim.stop();
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(inode_of(sim.socket_path()), others[0]);
	EXPECT_EQ(inode_of(sim.control_path()), others[1]);
}

} // namespace
