// The line reader and writer over a real socket.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "alloc_fail.h"
#include "peer.h"
#include "qelmc_internal.h"

namespace {

class TransportTest : public ::testing::Test {
protected:
	Connection c;
	qelmc_t *h = c.h;
};

TEST_F(TransportTest, TwoLinesInOneReadComeOutOneByOne)
{
	c.peer.say("+:dev=/dev/da0\n-:dev=/dev/da0\n");
	EXPECT_STREQ(read_line(h), "+:dev=/dev/da0");
	// The second line is already buffered: no read is needed for it.
	c.peer.hang_up();
	EXPECT_STREQ(read_line(h), "-:dev=/dev/da0");
	EXPECT_EQ(h->errcode, 0u);
}

TEST_F(TransportTest, LongLineGrowsTheBufferInStepsOf64)
{
	std::string line(199, 'a');
	c.peer.say(line + "\n");
	EXPECT_EQ(read_line(h), line);
	EXPECT_EQ(h->in_cap, 256u);
}

TEST_F(TransportTest, LineInTwoPartsComesWholeOnceComplete)
{
	c.peer.say("M:dev=/dev/da0:mn");
	EXPECT_EQ(read_line(h), nullptr);
	EXPECT_EQ(h->errcode, 0u);
	c.peer.say("tpt=/mnt\n\n");
	EXPECT_STREQ(read_line(h), "M:dev=/dev/da0:mntpt=/mnt");
	EXPECT_STREQ(read_line(h), "");  // an empty line is a line
}

TEST_F(TransportTest, EndOfFileIsALostConnectionAndStopsWaiting)
{
	c.peer.say("partial");
	c.peer.hang_up();
	EXPECT_EQ(read_line(h), nullptr);
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION));
	EXPECT_STREQ(h->errmsg, "Error: Lost connection to DUZED");
	EXPECT_EQ(h->in_len, 0u);
	// With the flag set a waiting read returns at once.
	EXPECT_EQ(read_event(h, true), nullptr);
}

TEST_F(TransportTest, FailedGrowthKeepsTheBufferedBytes)
{
	std::string part(64, 'b');
	c.peer.say(part);
	{
		AllocFailureScope fail(Alloc::realloc);
		EXPECT_EQ(read_line(h), nullptr);
	}
	EXPECT_EQ(std::string(h->errmsg).rfind("Error: realloc(): ", 0), 0u);
	EXPECT_EQ(h->errcode, 0xC00u);
	c.peer.say("\n");
	EXPECT_EQ(read_line(h), part);
}

TEST_F(TransportTest, FirstBufferAllocationFailureIsReported)
{
	AllocFailureScope fail(Alloc::malloc);
	EXPECT_EQ(read_line(h), nullptr);
	EXPECT_EQ(h->errcode, 0xC00u);
	EXPECT_EQ(std::string(h->errmsg).rfind("Error: malloc(): ", 0), 0u);
}

TEST_F(TransportTest, SendWritesTheWholeText)
{
	std::string cmd = "mdattach \"" + std::string(5000, 'p') + "\"\n";
	EXPECT_EQ(send_string(h, cmd.c_str()), 0);
	EXPECT_EQ(c.peer.heard(), cmd);
}

// A daemon that went away is a lost connection, whichever way it shows.
TEST_F(TransportTest, WritingToAClosedPeerIsALostConnectionNotASignal)
{
	c.peer.hang_up();
	EXPECT_EQ(send_string(h, "quit\n"), -1);
	EXPECT_EQ(std::string(h->errmsg), std::string("Error: write(): ") + strerror(EPIPE));
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION) | 0xC00u);
}

// Closing a socket with unread bytes in it resets the connection where the
// system tells that from an orderly end (Linux does).
TEST_F(TransportTest, ResetByThePeerIsALostConnection)
{
	EXPECT_EQ(send_string(h, "size /dev/da0\n"), 0);
	c.peer.vanish();
	EXPECT_EQ(read_line(h), nullptr);
	ASSERT_NE(h->errcode & QELMC_ERR_LOST_CONNECTION, 0u) << h->errmsg;
#ifdef __linux__
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION) | 0xC00u);
	EXPECT_EQ(std::string(h->errmsg), std::string("Error: read(): ") + strerror(ECONNRESET));
#endif
	EXPECT_EQ(send_string(h, "quit\n"), -1);
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION));
	EXPECT_STREQ(h->errmsg, "Error: Lost connection to DUZED");
}

}  // namespace
