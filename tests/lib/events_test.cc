// Event fetching: lines are queued as they arrive and applied as they are
// handed out, one per call, in arrival order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "peer.h"
#include "qelmc_internal.h"

namespace {

class EventsTest : public ::testing::Test {
protected:
	EventsTest() { c.greet("+:dev=/dev/da0:type=USBDISK:cmds=mount\n"); }
	int fetch() { return qelmc_fetch_event(h, &ev); }

	Connection c;
	qelmc_t *h = c.h;
	qelmc_event_t ev = {};
};

TEST_F(EventsTest, NothingWaitingGivesZero)
{
	EXPECT_EQ(fetch(), 0);
	EXPECT_EQ(h->evq_len, 0);
	EXPECT_EQ(h->errcode, 0u);
}

TEST_F(EventsTest, LinesAreAppliedWhenHandedOutInOrder)
{
	c.peer.say("M:dev=/dev/da0:mntpt=/media/da0\n+:dev=/dev/cd0:type=DVD\nU:dev=/dev/da0\n");
	qelmc_dev_t *da0 = qelmc_dev_from_name(h, "/dev/da0");

	ASSERT_EQ(fetch(), 1);
	EXPECT_EQ(h->evq_len, 3);  // all three stored by the first call
	EXPECT_EQ(ev.type, 'M');
	EXPECT_EQ(ev.devinfo, da0);
	EXPECT_TRUE(da0->mounted);
	EXPECT_EQ(qelmc_dev_from_name(h, "/dev/cd0"), nullptr);  // not yet handed out

	ASSERT_EQ(fetch(), 1);
	EXPECT_EQ(ev.type, '+');
	EXPECT_STREQ(ev.devinfo->dev, "/dev/cd0");
	ASSERT_EQ(fetch(), 1);
	EXPECT_EQ(ev.type, 'U');
	EXPECT_FALSE(da0->mounted);

	EXPECT_EQ(fetch(), 0);
	EXPECT_EQ(h->evq_len, 0);
	EXPECT_EQ(h->evq[0], nullptr);
}

TEST_F(EventsTest, DeviceOfTheEvent)
{
	qelmc_dev_t *da0 = qelmc_dev_from_name(h, "/dev/da0");
	c.peer.say("-:dev=/dev/da0\n+:dev=/dev/da0\n-:dev=/dev/nope\nS:code=7\n");
	ASSERT_EQ(fetch(), 1);
	EXPECT_EQ(ev.devinfo, da0);  // the record just flagged removed
	EXPECT_TRUE(da0->removed);
	ASSERT_EQ(fetch(), 1);
	EXPECT_NE(ev.devinfo, da0);  // the new record wins over the removed one
	EXPECT_FALSE(ev.devinfo->removed);
	ASSERT_EQ(fetch(), 1);
	EXPECT_EQ(ev.devinfo, nullptr);
	qelmc_dev_t *marker = da0;
	ev.devinfo = marker;
	ASSERT_EQ(fetch(), 1);  // no "dev=": devinfo left as it was
	EXPECT_EQ(ev.type, 'S');
	EXPECT_EQ(ev.code, 7);
	EXPECT_EQ(ev.devinfo, marker);
}

TEST_F(EventsTest, ConsumedLinesGiveZeroAndTheNextCallGoesOn)
{
	c.peer.say("=\nO:code=1\nE:code=260\nS\n");
	EXPECT_EQ(fetch(), 0);
	EXPECT_EQ(fetch(), 0);
	EXPECT_EQ(fetch(), 0);
	EXPECT_EQ(fetch(), 1);
	EXPECT_EQ(ev.type, 'S');
}

TEST_F(EventsTest, ABurstOfLinesNeverLosesOne)
{
	std::string burst;
	for (int i = 0; i < 200; i++)
		burst += "S:code=" + std::to_string(i) + "\n";
	c.peer.say(burst);
	std::vector<int> codes;
	while (fetch() == 1)
		codes.push_back(ev.code);
	EXPECT_EQ(h->errcode, 0u);
	ASSERT_EQ(codes.size(), 200u);
	for (int i = 0; i < 200; i++)
		EXPECT_EQ(codes[size_t(i)], i);
}

// What the daemon said before it closed the connection is handed out
// first, in order; then every call reports the loss.
TEST_F(EventsTest, LostConnectionFailsEveryCallAfterTheLinesBeforeIt)
{
	c.peer.say("S:code=1\nS:code=2\n");
	c.peer.hang_up();
	for (int code : {1, 2}) {
		ASSERT_EQ(fetch(), 1);
		EXPECT_EQ(ev.code, code);
		EXPECT_EQ(h->errcode, 0u);
	}
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(fetch(), -1);
		EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION));
		EXPECT_STREQ(h->errmsg, "Error: read_event(): Lost connection to DUZED");
	}
}

TEST_F(EventsTest, LineThatCannotBeCopiedIsReported)
{
	c.peer.say("S\n");
	{
		AllocFailureScope fail(Alloc::strdup);
		EXPECT_EQ(fetch(), -1);
	}
	EXPECT_EQ(h->errcode, 0xC00u);
	EXPECT_EQ(std::string(h->errmsg), std::string("Error: push_event(): strdup(): ") + strerror(ENOMEM));
}

// Whoever waits for the socket must first know whether complete lines are
// already here: in the queue, or left in the buffer behind a reply.
TEST_F(EventsTest, PendingTellsWhetherCompleteLinesWait)
{
	EXPECT_FALSE(qelmc_pending(h));
	c.peer.say("S:code=1\nS:code=2\nS:co");
	EXPECT_FALSE(qelmc_pending(h));  // still in the socket: select sees it
	ASSERT_EQ(fetch(), 1);
	EXPECT_TRUE(qelmc_pending(h));
	ASSERT_EQ(fetch(), 1);
	EXPECT_FALSE(qelmc_pending(h));  // only part of a line is left

	c.peer.say("de=3\nO\nS:code=4\n");
	ASSERT_EQ(qelmc_send(h, "size /dev/da0\n"), 0);
	EXPECT_TRUE(qelmc_pending(h));  // "S:code=3" queued, "S:code=4" buffered
	ASSERT_EQ(fetch(), 1);
	EXPECT_EQ(ev.code, 3);
	EXPECT_TRUE(qelmc_pending(h));
	ASSERT_EQ(fetch(), 1);
	EXPECT_EQ(ev.code, 4);
	EXPECT_FALSE(qelmc_pending(h));
}

}  // namespace
