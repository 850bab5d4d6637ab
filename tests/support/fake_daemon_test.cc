#include "fake_daemon.h"

#include "e2e.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A plain client of the fake daemon: what the library will be to it.
class Peer {
public:
	explicit Peer(const std::string &path)
	{
		fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
		if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
			ADD_FAILURE() << "connect(" << path << "): " << std::strerror(errno);
	}
	~Peer() { hang_up(); }

	void write(const std::string &bytes)
	{
		ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()),
		    static_cast<ssize_t>(bytes.size()));
	}
	// Reads until `want` bytes have come or the daemon closed (bounded).
	std::string read(size_t want)
	{
		std::string got;
		auto deadline = std::chrono::steady_clock::now() + 30s;
		while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
			pollfd p{fd_, POLLIN, 0};
			if (poll(&p, 1, 1000) <= 0)
				continue;
			char buf[4096];
			ssize_t n = ::read(fd_, buf, std::min(sizeof buf, want - got.size()));
			if (n <= 0)
				break;
			got.append(buf, static_cast<size_t>(n));
		}
		return got;
	}
	bool at_end() { return read(1).empty(); }
	// How many bytes have arrived and wait to be read, once at least one
	// has (bounded wait).
	int waiting()
	{
		pollfd p{fd_, POLLIN, 0};
		if (poll(&p, 1, 30000) <= 0)
			return 0;
		int n = 0;
		return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
	}
	void hang_up()
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
	}

private:
	int fd_ = -1;
};

class FakeDaemonTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string tmpl =
		    std::filesystem::temp_directory_path() / "fake-daemon.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		dir = tmpl;
		path = dir + "/duzed.socket";
	}
	void TearDown() override { std::filesystem::remove_all(dir); }

	std::string dir;
	std::string path;
};

TEST_F(FakeDaemonTest, GreetsWithTheDeviceLinesAndTheEndMark)
{
	std::ofstream(path) << "a stale file from an earlier run";
	{
		FakeDaemon d(path);
		d.greet({"+:dev=/dev/da0:type=USBDISK", "+:dev=/dev/cd0:type=DVD"});
		d.start();
		struct stat st;
		ASSERT_EQ(stat(path.c_str(), &st), 0);
		EXPECT_TRUE(S_ISSOCK(st.st_mode));

		Peer p(path);
		const std::string greeting =
		    "+:dev=/dev/da0:type=USBDISK\n+:dev=/dev/cd0:type=DVD\n=\n";
		EXPECT_EQ(p.read(greeting.size()), greeting);
	}
	EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FakeDaemonTest, RepliesToEachLineInTurnAndRecordsThem)
{
	FakeDaemon d(path);
	d.greet({}).reply("O:mntpt=/mnt").reply("E:code=260");
	d.start();
	Peer p(path);
	EXPECT_EQ(p.read(2), "=\n");
	p.write("mount /dev/da0\n");
	EXPECT_EQ(p.read(13), "O:mntpt=/mnt\n");
	p.write("unmount ");
	p.write("/dev/da0\nquit\n");
	EXPECT_EQ(p.read(11), "E:code=260\n");
	ASSERT_TRUE(d.wait_for_lines(3));
	EXPECT_EQ(d.lines(), (std::vector<std::string>{"mount /dev/da0",
	    "unmount /dev/da0", "quit"}));
	p.write("size");
	p.hang_up();
	EXPECT_TRUE(d.wait_for_lines(3));
}

// A daemon that ends, and another in its place: the clients of the first
// are hung up on, and what they wrote stays on record.
TEST_F(FakeDaemonTest, StopsAndAnotherTakesThePath)
{
	FakeDaemon first(path);
	first.greet({"+:dev=/dev/da0:type=USBDISK"});
	first.start();
	Peer before(path);
	EXPECT_EQ(before.read(30), "+:dev=/dev/da0:type=USBDISK\n=\n");
	before.write("size /dev/da0\n");
	ASSERT_TRUE(first.wait_for_lines(1));
	first.stop();
	EXPECT_TRUE(before.at_end());
	EXPECT_FALSE(std::filesystem::exists(path));
	EXPECT_EQ(first.lines(), std::vector<std::string>{"size /dev/da0"});
	EXPECT_EQ(first.connections(), 1u);

	FakeDaemon second(path);
	second.greet({});
	second.start();
	Peer after(path);
	EXPECT_EQ(after.read(2), "=\n");
	first.stop();
	EXPECT_TRUE(std::filesystem::exists(path)) << "the first leaves the second's path alone";
}

TEST_F(FakeDaemonTest, SendsALineInPiecesAndHangsUp)
{
	FakeDaemon d(path);
	d.send("+:dev=/dev/da0").pause(20ms).send(":type=USBDISK\n").hang_up();
	d.start();
	Peer p(path);
	EXPECT_EQ(p.read(100), "+:dev=/dev/da0:type=USBDISK\n");
	EXPECT_TRUE(p.at_end());
}

TEST_F(FakeDaemonTest, TricklesOneByteForEachRead)
{
	FakeDaemon d(path);
	d.trickle("O:x\n").send("=\n").hang_up();
	d.start();
	Peer p(path);
	for (char byte : std::string("O:x\n")) {
		// The next byte may come as soon as this one is taken, even within
		// the same read call, so the bytes are counted before reading one.
		// The pause gives a daemon that does not wait time to send more.
		ASSERT_GE(p.waiting(), 1);
		std::this_thread::sleep_for(20ms);
		EXPECT_EQ(p.waiting(), 1);
		EXPECT_EQ(p.read(1), std::string(1, byte));
	}
	EXPECT_EQ(p.read(100), "=\n");
	EXPECT_TRUE(p.at_end());
}

TEST_F(FakeDaemonTest, TrickleStopsWhenTheClientHangsUp)
{
	FakeDaemon d(path);
	d.trickle("abcdef").send("never sent\n");
	d.start();
	Peer p(path);
	EXPECT_EQ(p.read(1), "a");
	EXPECT_EQ(p.read(1), "b");
	p.hang_up();
	EXPECT_EQ(d.connections(), 1u);
	// The daemon's destructor ends the script without a failure.
}

TEST_F(FakeDaemonTest, EachClientPlaysItsScriptAndLaterOnesTheLast)
{
	FakeDaemon d(path);
	d.send("one\n").next_client().send("two\n");
	d.start();
	Peer first(path);
	EXPECT_EQ(first.read(4), "one\n");
	Peer second(path);
	EXPECT_EQ(second.read(4), "two\n");
	Peer third(path);
	EXPECT_EQ(third.read(4), "two\n");

	second.write("from the second\n");
	first.write("from the first\n");
	ASSERT_TRUE(d.wait_for_lines(1, 1));
	ASSERT_TRUE(d.wait_for_lines(1, 0));
	EXPECT_EQ(d.received(0), "from the first\n");
	EXPECT_EQ(d.received(1), "from the second\n");
	EXPECT_EQ(d.received(2), "");
	EXPECT_EQ(d.connections(), 3u);
}

TEST_F(FakeDaemonTest, CountsAClientThatLeftBeforeItWasServed)
{
	FakeDaemon d(path);
	d.greet({});
	d.start();
	EXPECT_EQ(d.connections(), 0u);
	Peer(path).hang_up();
	EXPECT_EQ(d.connections(), 1u);
}

TEST_F(FakeDaemonTest, AwaitingFailsTheTestWhenTheClientHangsUpEarly)
{
	EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
	    {
		    FakeDaemon d(path);
		    d.await_lines(2).send("never sent\n");
		    d.start();
		    Peer p(path);
		    p.write("only one\n");
		    p.hang_up();
		    d.connections();  // the failure is certain once it is accepted
	    },
	    "wrote 1 of the 2 lines awaited, then hung up");
}

TEST_F(FakeDaemonTest, NoFileWithoutStart)
{
	{ FakeDaemon d(path); }
	EXPECT_FALSE(std::filesystem::exists(path));
}


// Outside the private /run of the end-to-end tests, a fixture that forgot to
// skip must not replace the socket of a daemon that really runs.
TEST_F(FakeDaemonTest, GuardLeavesTheSystemSocketPathAloneOutsideThePrivateRun)
{
	ASSERT_FALSE(e2e::inside_private_run());
	const char *system_path = "/var/run/duzed.socket";
	struct stat before {};
	bool existed = lstat(system_path, &before) == 0;
	{
		FakeDaemon d(system_path);
		d.greet({});
		EXPECT_NONFATAL_FAILURE(d.start(), "refusing to replace /var/run/duzed.socket");
	}
	struct stat after {};
	EXPECT_EQ(lstat(system_path, &after) == 0, existed);
	if (existed) {
		EXPECT_EQ(after.st_ino, before.st_ino);
	}
}

}  // namespace
