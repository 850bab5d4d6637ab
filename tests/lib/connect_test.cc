// Connecting to a fake daemon on a real listening socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "descriptors.h"
#include "fake_daemon.h"
#include "peer.h"
#include "qelmc_internal.h"

namespace {

using namespace std::chrono_literals;

class ConnectTest : public ::testing::Test {
protected:
	ConnectTest()
	{
		// mkdtemp gives each test a private directory for the socket file; the destructor removes
		// both.
		char tmpl[] = "/tmp/qelmc-test.XXXXXX";
		dir = mkdtemp(tmpl);
		path = dir + "/duzed.socket";
	}
	~ConnectTest() override
	{
		// The handle is freed before the socket file and its directory are removed.
		forget();
		unlink(path.c_str());
		rmdir(dir.c_str());
	}
	int connect() { return connect_at(h, path.c_str()); }
	// Closes the handle's own socket, without a word to the daemon, and
	// frees it.
	void forget()
	{
		// Closing only when owns_sock is set keeps a descriptor the handle did not open from being
		// closed.
		if (block_of(h)->owns_sock)
			close(h->sock);
		qelmc_free_handle(h);
	}
	std::string devices()
	{
		std::string out;
		int32_t pos = 0;
		// Lists devices in the order qelmc_next_dev walks them, advancing pos; the tests expect
		// the last one announced to come first.
		while (qelmc_dev_t *d = qelmc_next_dev(h, &pos, true))
			out += std::string(d->dev) + " ";
		return out;
	}

	std::string dir, path;
	qelmc_t *h = qelmc_alloc_handle();
};

TEST_F(ConnectTest, ReadsTheDeviceListUpToTheEnd)
{
	FakeDaemon d(path);
	d.greet({"+:dev=/dev/da0:type=USBDISK", "+:dev=/dev/cd0:type=DVD"});
	d.start();
	ASSERT_EQ(connect(), 0) << h->errmsg;
	EXPECT_EQ(devices(), "/dev/cd0 /dev/da0 ");
	EXPECT_GT(h->sock, 0);
	EXPECT_EQ(h->errcode, 0u);
}

TEST_F(ConnectTest, GreetingInPiecesAndLongLinesListsCorrectly)
{
	std::string label(5000, 'L');
	FakeDaemon d(path);
	// A device line is split across three writes around a 5000-character label, and the end marker
	// and its newline arrive as separate writes, so reading has to join pieces and grow its
	// buffer.
	d.send("+:dev=/dev/d").pause(50ms).send("a0:volid=" + label.substr(0, 2000))
	    .pause(50ms).send(label.substr(2000) + "\n+:dev=/dev/da1\n").pause(50ms)
	    .send("=").pause(50ms).send("\n");
	d.start();
	ASSERT_EQ(connect(), 0) << h->errmsg;
	EXPECT_EQ(devices(), "/dev/da1 /dev/da0 ");
	EXPECT_EQ(std::string(qelmc_dev_from_name(h, "/dev/da0")->volid), label);
}

TEST_F(ConnectTest, GreetingCutShortFails)
{
	FakeDaemon d(path);
	// The daemon hangs up partway through the second device line, before the greeting ends.
	d.send("+:dev=/dev/da0\n+:dev=/dev/da1").hang_up();
	d.start();
	EXPECT_EQ(connect(), -1);
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION));
	EXPECT_STREQ(h->errmsg, "Error: read_event(): Lost connection to DUZED");
}

// A connect that fails after the socket was connected leaves no descriptor,
// no record and no byte of that connection behind: the next one starts as
// the first did and takes only what its own daemon says.
TEST_F(ConnectTest, BrokenGreetingLeavesNothingBehind)
{
	struct Case {
		const char *name;
		const char *greeting;
		bool hang_up;
		unsigned code;
	} cases[] = {
		{"cut short", "+:dev=/dev/da0\n+:dev=/dev/da1\n+:dev=/dev/da2:vol", true,
		    QELMC_ERR_LOST_CONNECTION},
		{"unexpected line", "+:dev=/dev/da0\nO\n+:dev=/dev/old\n=\n", false, 0xC00},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		FakeDaemon d(path);
		d.send(k.greeting);
		if (k.hang_up)
			d.hang_up();
		// The second connection gets a clean greeting with a changed volid and one event, so
		// anything left over from the broken first attempt would show up as wrong data.
		d.next_client().greet({"+:dev=/dev/da0", "+:dev=/dev/da1:volid=NEW"}).send("S:code=5\n");
		d.start();
		// Comparing the lowest free descriptor before and after shows the failed connect left no
		// socket open.
		int free_fd = lowest_free_descriptor();
		EXPECT_EQ(connect(), -1);
		EXPECT_EQ(h->errcode, k.code);
		EXPECT_EQ(h->sock, -1);
		EXPECT_EQ(lowest_free_descriptor(), free_fd);
		EXPECT_EQ(h->ndevs, 0u);
		EXPECT_EQ(h->in_len, 0u);

		ASSERT_EQ(connect(), 0) << h->errmsg;
		EXPECT_EQ(devices(), "/dev/da1 /dev/da0 ");
		EXPECT_STREQ(qelmc_dev_from_name(h, "/dev/da1")->volid, "NEW");
		qelmc_event_t ev = {};
		int rc;
		// Polls the socket until an event is handed out or one is pending; a 0 return alone does
		// not mean the event is lost.
		while ((rc = qelmc_fetch_event(h, &ev)) == 0 && !qelmc_pending(h))
			ASSERT_TRUE(wait_readable(h->sock));
		EXPECT_EQ(rc, 1) << h->errmsg;
		EXPECT_EQ(ev.type, 'S');
		EXPECT_EQ(ev.code, 5);
		// A new handle for the next case, so no state is carried between cases.
		forget();
		h = qelmc_alloc_handle();
	}
}

// A handle has one connection: a second connect would leave the first
// open, and after a loss qelmc_reconnect is the call.
TEST_F(ConnectTest, ConnectingAConnectedHandleIsRefused)
{
	FakeDaemon d(path);
	d.greet({"+:dev=/dev/da0"});
	d.start();
	ASSERT_EQ(connect(), 0) << h->errmsg;
	int sock = h->sock;
	// The second connect is refused without touching the first: same socket, same devices, and
	// only one connection reached the daemon.
	EXPECT_EQ(connect(), -1);
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_INVALID_ARGUMENT));
	EXPECT_STREQ(h->errmsg, "Error: qelmc_connect(): Connected before; after a loss, "
				"qelmc_reconnect connects again");
	EXPECT_EQ(h->sock, sock);
	EXPECT_EQ(devices(), "/dev/da0 ");
	EXPECT_EQ(d.connections(), 1u);
}

TEST_F(ConnectTest, RefusalsAndUnexpectedLines)
{
	struct Case {
		const char *greeting;
		unsigned code;
		std::string message;
	} cases[] = {
		{"E:code=258\n", 0x10800, "Error: Permission denied"},
		{"O\n", 0xC00, "Error: Unexpected event (79) received"},
		{"E:code=260\n", 0xC00, "Error: Unexpected event (69) received"},
		{"+:dev=/dev/da0\nS\n", 0xC00, "Error: Unexpected event (83) received"},
		{"+:dev=/dev/da0\n+:dev=/dev/da0\n=\n", 0, "parse_event(): add_device(): "},
	};
	for (const Case &k : cases) {
		qelmc_free_handle(h);
		h = qelmc_alloc_handle();
		FakeDaemon d(path);
		d.send(k.greeting);
		d.start();
		EXPECT_EQ(connect(), -1) << k.greeting;
		EXPECT_EQ(h->errcode, k.code) << k.greeting;
		EXPECT_EQ(h->errmsg, k.message) << k.greeting;
	}
}

TEST_F(ConnectTest, NoDaemonAndRefusedConnection)
{
	// With no socket file the connect fails with ENOENT, wrapped in the uconnect and connect
	// prefixes, and the handle keeps no socket.
	EXPECT_EQ(connect(), -1);
	EXPECT_EQ(h->sock, -1);
	EXPECT_EQ(h->errcode, 0xC00u);
	EXPECT_EQ(std::string(h->errmsg),
	    "Fatal error: uconnect(" + path + "): Error: connect(" + path + "): " + strerror(ENOENT));

	// A socket file that nobody listens on.
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
	ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
	close(fd);
	EXPECT_EQ(connect(), -1);
	EXPECT_EQ(std::string(h->errmsg),
	    "Fatal error: uconnect(" + path + "): Error: connect(" + path + "): " + strerror(ECONNREFUSED));
}

TEST_F(ConnectTest, PublicConnectUsesTheFixedPath)
{
	// Wherever this runs, the fixed path is the one that is tried.
	if (qelmc_connect(h) == 0)
		GTEST_SKIP() << "a daemon is listening at " QELMC_SOCKET_PATH;
	EXPECT_NE(std::string(h->errmsg).find("uconnect(/var/run/duzed.socket)"), std::string::npos)
	    << h->errmsg;
}

}  // namespace
