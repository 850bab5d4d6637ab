// The asynchronous command queue: one command outstanding at a time,
// replies matched in order, callbacks inside the fetch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fail.h"
#include "peer.h"
#include "qelmc_internal.h"

namespace {

// Records one callback invocation; the defaulted equality lets a whole vector of calls be compared
// in a single EXPECT_EQ.
struct Call {
	int code;
	qelmc_dev_t *dev;
	// Snapshot taken inside the callback, so a later size reply cannot change an entry already
	// recorded; -1 when the callback got no device.
	int64_t mediasize;  // as the callback saw it
	bool operator==(const Call &) const = default;
};

// Kept global because the callbacks are plain function pointers with no user argument; the fixture
// constructor clears it before each test.
std::vector<Call> calls;
// The handle that record_and_queue queues onto, set by the fixture so the callback can reach it.
qelmc_t *current;

void record(int code, qelmc_dev_t *dev)
{
	calls.push_back({code, dev, dev ? dev->mediasize : -1});
}

// Queues an eject of the same device from inside the callback.
void record_and_queue(int code, qelmc_dev_t *dev)
{
	record(code, dev);
	// The eject is queued while the unmount callback is still running, inside the fetch that
	// delivered the unmount reply.
	ASSERT_EQ(qelmc_eject_async(current, dev, false, record), 0);
}

class AsyncTest : public ::testing::Test {
protected:
	AsyncTest()
	{
		// The greeting makes da0 known to the handle, with mount, unmount and size among its
		// commands, before any test queues work for it.
		c.greet("+:dev=/dev/da0:type=USBDISK:cmds=mount,unmount,size\n");
		da0 = qelmc_dev_from_name(h, "/dev/da0");
		calls.clear();
		current = h;
	}
	// Returns 1 when an event was handed out, 0 when only a reply was consumed or nothing was
	// ready, and -1 on error.
	int fetch() { return qelmc_fetch_event(h, &ev); }

	Connection c;
	qelmc_t *h = c.h;
	qelmc_dev_t *da0;
	qelmc_event_t ev = {};
};

TEST_F(AsyncTest, OneCommandOutstandingAndRepliesInOrder)
{
	ASSERT_EQ(qelmc_mount_async(h, da0, record), 0);
	ASSERT_EQ(qelmc_size_async(h, da0, record), 0);
	ASSERT_EQ(qelmc_unmount_async(h, da0, true, record), 0);
	// The other two commands wait in cmdq until the head's reply arrives.
	EXPECT_EQ(c.peer.heard(), "mount /dev/da0\n");  // only the head is written
	EXPECT_EQ(h->ncmds, 3u);

	c.peer.say("S\nO:mntpt=/media/da0\n");
	// The S line reaches the caller first; the second fetch takes the reply, runs the mount
	// callback and writes the next head.
	EXPECT_EQ(fetch(), 1);  // the event before the reply
	EXPECT_EQ(fetch(), 0);  // the reply is consumed
	EXPECT_TRUE(da0->mounted);
	EXPECT_EQ(h->ncmds, 2u);
	EXPECT_EQ(h->cmdq[0].code, QELMC_CMD_SIZE);
	EXPECT_EQ(h->cmdq[1].code, QELMC_CMD_UNMOUNT);
	EXPECT_EQ(c.peer.heard(), "mount /dev/da0\nsize /dev/da0\n");

	c.peer.say("O:mediasize=42:used=2:free=40\n");
	EXPECT_EQ(fetch(), 0);
	c.peer.say("E:code=260\n");
	EXPECT_EQ(fetch(), 0);
	EXPECT_EQ(h->ncmds, 0u);
	// Trace: the mount callback sees mediasize 0; the size reply stores 42 before its callback
	// runs; the refused unmount hands 260 to its callback and still shows 42.
	EXPECT_EQ(calls, (std::vector<Call>{{0, da0, 0}, {0, da0, 42}, {260, da0, 42}}));
	EXPECT_TRUE(da0->mounted);  // a refused unmount changes nothing
	EXPECT_EQ(c.peer.heard(), "mount /dev/da0\nsize /dev/da0\nunmount -f /dev/da0\n");
	EXPECT_EQ(h->errcode, 0u);
}

TEST_F(AsyncTest, CallbackMayQueueTheNextCommand)
{
	ASSERT_EQ(qelmc_unmount_async(h, da0, false, record_and_queue), 0);
	c.peer.say("O\n");
	EXPECT_EQ(fetch(), 0);
	// The eject queued from inside the callback is written in the same fetch, right after the
	// unmount reply.
	EXPECT_EQ(c.peer.heard(), "unmount /dev/da0\neject /dev/da0\n");
	c.peer.say("E:code=263\n");
	EXPECT_EQ(fetch(), 0);
	EXPECT_EQ(calls, (std::vector<Call>{{0, da0, 0}, {263, da0, 0}}));
}

TEST_F(AsyncTest, QueueHoldsThirtyTwo)
{
	for (int i = 0; i < QELMC_MAXCMDQSZ; i++)
		ASSERT_EQ(qelmc_set_speed_async(h, da0, i, record), 0);
	// The queue already holds QELMC_MAXCMDQSZ entries, so this one is refused with a busy error.
	EXPECT_EQ(qelmc_set_speed_async(h, da0, 99, record), -1);
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_CMDQ_BUSY));
	EXPECT_STREQ(h->errmsg, "Error: Command queue busy");
	EXPECT_EQ(h->ncmds, 32u);
	// Entry 31 holds the line formatted from the thirty-second call, speed value 31.
	EXPECT_EQ(std::string(h->cmdq[31].cmd), "speed /dev/da0 31\n");
}

TEST_F(AsyncTest, CommandBitComesFromTheFormatsFirstWord)
{
	struct Case {
		const char *fmt;
		int bit;
	} cases[] = {
		{"mount %s\n", QELMC_CMD_MOUNT},   {"unmount -f %s\n", QELMC_CMD_UNMOUNT},
		{"eject %s\n", QELMC_CMD_EJECT},   {"speed %s\n", QELMC_CMD_SPEED},
		{"size %s\n", QELMC_CMD_SIZE},     {"mdattach \"%s\"\n", QELMC_CMD_MDATTACH},
		{"quit\n%s", 0},
	};
	// Each format is queued with "x" as the argument; a first word that names no command, such as
	// quit, leaves the bit at 0.
	for (const Case &k : cases)
		ASSERT_EQ(qelmc_send_async(h, da0, record, k.fmt, "x"), 0);
	for (size_t i = 0; i < std::size(cases); i++)
		EXPECT_EQ(h->cmdq[i].code, cases[i].bit) << cases[i].fmt;
}

TEST_F(AsyncTest, ImageAttachHasNoDevice)
{
	ASSERT_EQ(qelmc_mdattach_async(h, "/tmp/x.img", record), 0);
	c.peer.say("O:code=0\n");
	EXPECT_EQ(fetch(), 0);
	// With no device the callback gets nullptr, so record stores -1 for the size.
	EXPECT_EQ(calls, (std::vector<Call>{{0, nullptr, -1}}));
	EXPECT_EQ(c.peer.heard(), "mdattach \"/tmp/x.img\"\n");
}

TEST_F(AsyncTest, MountReplyWithoutMountPointKeepsTheHead)
{
	ASSERT_EQ(qelmc_mount_async(h, da0, record), 0);
	c.peer.say("O\n");
	// The reply lacks the mount point, so the fetch fails, the callback is not run and the mount
	// stays at the head.
	EXPECT_EQ(fetch(), -1);
	EXPECT_EQ(h->errcode, 269u);
	EXPECT_STREQ(h->errmsg, "Error: mntpt == NULL");
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(h->ncmds, 1u);
}

TEST_F(AsyncTest, RefusedQueueingLeavesTheQueueUnchanged)
{
	EXPECT_EQ(qelmc_mount_async(h, nullptr, record), -1);
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_INVALID_DEVICE));
	{
		// Only the size queueing runs under the strdup failure; both refusals leave the queue
		// empty and write nothing.
		AllocFailureScope fail(Alloc::strdup);
		EXPECT_EQ(qelmc_size_async(h, da0, record), -1);
	}
	EXPECT_EQ(std::string(h->errmsg), std::string("Error: strdup(): ") + strerror(ENOMEM));
	EXPECT_EQ(h->ncmds, 0u);
	EXPECT_EQ(c.peer.heard(), "");
}

TEST_F(AsyncTest, FailedWriteOfTheNextHeadKeepsItQueued)
{
	ASSERT_EQ(qelmc_mount_async(h, da0, record), 0);
	ASSERT_EQ(qelmc_size_async(h, da0, record), 0);
	c.peer.say("O:mntpt=/media/da0\n");
	// The mount reply is taken and its callback runs, but writing the size line then fails, so
	// size stays queued as the new head.
	c.peer.stop_listening();
	EXPECT_EQ(fetch(), -1);
	EXPECT_EQ(std::string(h->errmsg).rfind("Error: send_string(): write(): ", 0), 0u);
	EXPECT_EQ(calls, (std::vector<Call>{{0, da0, 0}}));
	ASSERT_EQ(h->ncmds, 1u);
	EXPECT_EQ(h->cmdq[0].code, QELMC_CMD_SIZE);
}

TEST_F(AsyncTest, MountReplyWhoseMountPointCannotBeCopied)
{
	ASSERT_EQ(qelmc_mount_async(h, da0, record), 0);
	c.peer.say("O:mntpt=/media/da0\n");
	{
		AllocFailureScope fail(Alloc::strdup, 2);  // the first copies the line
		EXPECT_EQ(fetch(), -1);
	}
	EXPECT_EQ(std::string(h->errmsg), std::string("Error: strdup(): ") + strerror(ENOMEM));
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(h->ncmds, 1u);
	// da0 is already marked mounted when the copy fails, yet the callback is not run and the mount
	// remains queued.
	EXPECT_TRUE(da0->mounted);
}

TEST_F(AsyncTest, FailedWriteKeepsTheCommandAsHead)
{
	// With the queue empty the eject is written at once; that write fails, the call returns -1,
	// and the command still sits in the queue.
	c.peer.hang_up();
	EXPECT_EQ(qelmc_eject_async(h, da0, false, record), -1);
	EXPECT_EQ(std::string(h->errmsg).rfind("Error: send_string(): write(): ", 0), 0u);
	EXPECT_EQ(h->ncmds, 1u);
}

}  // namespace
