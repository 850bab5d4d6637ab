// Synchronous commands against the daemon's end of a socket pair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "alloc_fail.h"
#include "peer.h"
#include "qelmc_internal.h"

namespace {

using namespace std::chrono_literals;

// Two devices with different command sets: da0 for mount, unmount and size, cd0 for eject and
// speed.
class CommandsTest : public ::testing::Test {
protected:
	CommandsTest()
	{
		c.greet("+:dev=/dev/da0:type=USBDISK:cmds=mount,unmount,size\n"
			"+:dev=/dev/cd0:type=DVD:cmds=eject,speed\n");
		da0 = qelmc_dev_from_name(h, "/dev/da0");
		cd0 = qelmc_dev_from_name(h, "/dev/cd0");
	}

	Connection c;
	qelmc_t *h = c.h;
	qelmc_dev_t *da0, *cd0;
	qelmc_event_t ev = {};
};

TEST_F(CommandsTest, WrappersSendTheirLinesAndApplyTheReply)
{
	// Each reply is staged before the call, because the synchronous wrapper blocks in this thread
	// until the reply arrives.
	c.peer.say("O:mntpt=/media/da0\n");
	EXPECT_EQ(qelmc_mount(h, da0), 0);
	EXPECT_TRUE(da0->mounted);
	EXPECT_STREQ(da0->mntpt, "/media/da0");

	c.peer.say("O:mediasize=1000:free=300\n");
	EXPECT_EQ(qelmc_size(h, da0), 0);
	EXPECT_EQ(da0->mediasize, 1000);
	EXPECT_EQ(da0->used, 0);  // missing from the reply
	EXPECT_EQ(da0->free, 300);

	// One reply for each of the six commands that follow, taken in order.
	c.peer.say("O\nO\nO\nO\nO\nO\n");
	EXPECT_EQ(qelmc_unmount(h, da0, false), 0);
	EXPECT_FALSE(da0->mounted);
	// Unmounting clears the flag but leaves the stored mount point string in place.
	EXPECT_STREQ(da0->mntpt, "/media/da0");
	EXPECT_EQ(qelmc_unmount(h, da0, true), 0);
	EXPECT_EQ(qelmc_eject(h, cd0, false), 0);
	EXPECT_EQ(qelmc_eject(h, cd0, true), 0);
	EXPECT_EQ(qelmc_set_speed(h, cd0, 4), 0);
	EXPECT_EQ(qelmc_mdattach(h, "/tmp/disk image.img"), 0);
	// A true force flag adds -f, and the image path is quoted, so its space stays inside one
	// argument.
	EXPECT_EQ(c.peer.heard(),
	    "mount /dev/da0\nsize /dev/da0\nunmount /dev/da0\nunmount -f /dev/da0\n"
	    "eject /dev/cd0\neject -f /dev/cd0\nspeed /dev/cd0 4\n"
	    "mdattach \"/tmp/disk image.img\"\n");
}

TEST_F(CommandsTest, RefusalReturnsTheDaemonsCodeAndIsNoLibraryError)
{
	c.peer.say("E:code=260\n");
	// The daemon's refusal code comes back as the return value rather than -1, and no library
	// error is recorded.
	EXPECT_EQ(qelmc_mount(h, da0), 260);
	EXPECT_FALSE(da0->mounted);
	EXPECT_EQ(da0->mntpt, nullptr);
	EXPECT_EQ(h->errcode, 0u);

	// A refusal without a code must not read as success.
	c.peer.say("E\n");
	EXPECT_EQ(qelmc_eject(h, cd0, false), 269);
}

TEST_F(CommandsTest, MountReplyWithoutMountPoint)
{
	c.peer.say("O\n");
	// A success reply without a mount point is a library error, and the device is not marked
	// mounted.
	EXPECT_EQ(qelmc_mount(h, da0), -1);
	EXPECT_EQ(h->errcode, 269u);
	EXPECT_STREQ(h->errmsg, "Error: mntpt == NULL");
	EXPECT_FALSE(da0->mounted);
}

TEST_F(CommandsTest, EventsBeforeTheReplyWaitAndKeepTheirOrder)
{
	// The add and mount events arrive ahead of the reply; they are queued and take effect only
	// when fetched, in the order they came.
	c.peer.say("+:dev=/dev/da1:type=USBDISK\nM:dev=/dev/da1:mntpt=/media/da1\nO:mntpt=/m\n");
	EXPECT_EQ(qelmc_mount(h, da0), 0);
	EXPECT_EQ(qelmc_dev_from_name(h, "/dev/da1"), nullptr);  // not applied yet
	ASSERT_EQ(qelmc_fetch_event(h, &ev), 1);
	EXPECT_EQ(ev.type, '+');
	ASSERT_EQ(qelmc_fetch_event(h, &ev), 1);
	EXPECT_EQ(ev.type, 'M');
	EXPECT_TRUE(ev.devinfo->mounted);
	EXPECT_EQ(qelmc_fetch_event(h, &ev), 0);
}

TEST_F(CommandsTest, InvalidDevicesAreRefusedBeforeAnythingIsSent)
{
	c.peer.say("-:dev=/dev/cd0\n");
	ASSERT_EQ(qelmc_fetch_event(h, &ev), 1);
	// A copy of da0 carrying an id the handle never issued, alongside nullptr and cd0, which the
	// '-' event removed.
	qelmc_dev_t stranger = *da0;
	stranger.id = 9999;
	qelmc_dev_t *invalid[] = {nullptr, cd0, &stranger};
	for (qelmc_dev_t *d : invalid) {
		EXPECT_EQ(qelmc_mount(h, d), -1);
		EXPECT_EQ(qelmc_unmount(h, d, true), -1);
		EXPECT_EQ(qelmc_eject(h, d, false), -1);
		EXPECT_EQ(qelmc_size(h, d), -1);
		EXPECT_EQ(qelmc_set_speed(h, d, 1), -1);
		EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_INVALID_DEVICE));
		EXPECT_STREQ(h->errmsg, "Error: Invalid device");
	}
	// Every refusal happened before writing, so the daemon heard nothing.
	EXPECT_EQ(c.peer.heard(), "");
}

TEST_F(CommandsTest, NoSynchronousCommandWhileAsynchronousOnesArePending)
{
	// A pending asynchronous command makes the synchronous unmount fail; a null device is still
	// reported as invalid first.
	ASSERT_EQ(qelmc_eject_async(h, cd0, false, nullptr), 0);
	EXPECT_EQ(qelmc_unmount(h, da0, false), -1);
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_CMD_IN_PROGRESS));
	EXPECT_STREQ(h->errmsg, "Error: qelmc_send(): Command already in progress");
	// The device check comes first.
	EXPECT_EQ(qelmc_unmount(h, nullptr, false), -1);
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_INVALID_DEVICE));
	EXPECT_EQ(c.peer.heard(), "eject /dev/cd0\n");
}

TEST_F(CommandsTest, SendBufferGrowsOnlyWhenTheTextDoesNotFit)
{
	c.peer.say("O\nO\n");
	// Worked sizes: 62 characters plus the newline make 63 bytes, which fit a 64-byte buffer with
	// the terminating NUL; 63 plus the newline make 64, which do not, so the capacity doubles to
	// 128.
	std::string text63(62, 'a');
	ASSERT_EQ(qelmc_send(h, "%s\n", text63.c_str()), 0);
	EXPECT_EQ(h->sendbuf_cap, 64u);
	std::string text64(63, 'b');
	ASSERT_EQ(qelmc_send(h, "%s\n", text64.c_str()), 0);
	EXPECT_EQ(h->sendbuf_cap, 128u);
	EXPECT_EQ(c.peer.heard(), text63 + "\n" + text64 + "\n");
}

TEST_F(CommandsTest, ImagePathThatWouldBreakTheLineIsRefused)
{
	// A quote would end the quoted path early, and a newline would start a second command line;
	// nullptr is refused too. The synchronous and asynchronous forms both refuse, and nothing is
	// queued.
	const char *paths[] = {"/tmp/a\"b.img", "/tmp/a\nunmount /dev/da0", nullptr};
	for (const char *p : paths) {
		EXPECT_EQ(qelmc_mdattach(h, p), -1);
		EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_INVALID_ARGUMENT));
		EXPECT_EQ(std::string(h->errmsg).rfind("Error: Invalid image path", 0), 0u);
		EXPECT_EQ(qelmc_mdattach_async(h, p, nullptr), -1);
		EXPECT_EQ(h->ncmds, 0u);
	}
	EXPECT_EQ(c.peer.heard(), "");
}

TEST_F(CommandsTest, LostConnectionWhileWaiting)
{
	// One event arrives and then the daemon stops talking, so the wait ends in a lost-connection
	// error instead of a reply.
	c.peer.say("S\n");
	c.peer.stop_talking();
	EXPECT_EQ(qelmc_size(h, da0), -1);
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION));
	EXPECT_STREQ(h->errmsg, "Error: read_event(): Lost connection to DUZED");
}

// Events that do not fit the queue wait in the input buffer, in order,
// while the reply behind them is taken: none is lost, and the reply is not
// left for the next command.
TEST_F(CommandsTest, QueueFullWhileWaiting)
{
	std::string burst;
	// QELMC_MAXEQSZ + 40 events overflow the event queue; the burst is split across two writes so
	// that a read ends partway through the stream.
	for (int i = 0; i < QELMC_MAXEQSZ + 40; i++)
		burst += "S:code=" + std::to_string(i) + "\n";
	c.peer.say(burst.substr(0, burst.size() / 2));
	// The S:code=-1 after the refusal must be handed out after the whole burst, and must not count
	// as the reply to the next eject.
	c.peer.say(burst.substr(burst.size() / 2) + "E:code=260\nS:code=-1\n");
	EXPECT_EQ(qelmc_eject(h, cd0, false), 260) << h->errmsg;
	EXPECT_EQ(h->errcode, 0u);

	c.peer.say("O\n");
	EXPECT_EQ(qelmc_eject(h, cd0, false), 0) << h->errmsg;
	for (int i = 0; i < QELMC_MAXEQSZ + 40; i++) {
		ASSERT_EQ(qelmc_fetch_event(h, &ev), 1);
		EXPECT_EQ(ev.code, i);
	}
	ASSERT_EQ(qelmc_fetch_event(h, &ev), 1);
	EXPECT_EQ(ev.code, -1);
	EXPECT_EQ(qelmc_fetch_event(h, &ev), 0);
	EXPECT_FALSE(qelmc_pending(h));
}

// The daemon goes away while lines wait behind a full queue: they are
// still handed out, in order, before the loss.
TEST_F(CommandsTest, LinesHeldBehindAFullQueueOutliveTheLoss)
{
	std::string burst;
	for (int i = 0; i < QELMC_MAXEQSZ + 6; i++)
		burst += "S:code=" + std::to_string(i) + "\n";
	// The final "S:co" is an unfinished line: it is never handed out, and once the complete lines
	// are drained the fetch reports the loss.
	c.peer.say(burst + "S:co");
	c.peer.stop_talking();
	EXPECT_EQ(qelmc_eject(h, cd0, false), -1);
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION));
	for (int i = 0; i < QELMC_MAXEQSZ + 6; i++) {
		ASSERT_EQ(qelmc_fetch_event(h, &ev), 1) << i << ": " << h->errmsg;
		EXPECT_EQ(ev.code, i);
	}
	EXPECT_EQ(qelmc_fetch_event(h, &ev), -1);
	EXPECT_EQ(h->errcode, unsigned(QELMC_ERR_LOST_CONNECTION));
	EXPECT_FALSE(qelmc_pending(h));
}

TEST_F(CommandsTest, HandedOutLinesMakeRoomForTheWait)
{
	std::string burst;
	// Exactly QELMC_MAXEQSZ events fill the queue; fetching them all empties it before the command
	// waits.
	for (int i = 0; i < QELMC_MAXEQSZ; i++)
		burst += "S\n";
	c.peer.say(burst);
	for (int i = 0; i < QELMC_MAXEQSZ; i++)
		ASSERT_EQ(qelmc_fetch_event(h, &ev), 1);
	c.peer.say("S\nO\n");
	EXPECT_EQ(qelmc_eject(h, cd0, false), 0) << h->errmsg;
	EXPECT_EQ(qelmc_fetch_event(h, &ev), 1);
}

void ignore_signal(int) {}

TEST_F(CommandsTest, ReplyInPiecesAndInterruptedWaitsDoNotEndTheWait)
{
	struct sigaction sa = {};
	// Two signals reach the waiting thread: one before any reply byte, one between the two halves
	// of the reply.
	sa.sa_handler = ignore_signal;  // no SA_RESTART: the wait sees EINTR
	sigaction(SIGUSR1, &sa, nullptr);
	pthread_t waiter = pthread_self();

	std::thread daemon([&] {
		// Waits up to 3000 × 10 ms for the mount line before sending anything, so the first signal
		// lands while the mount is waiting.
		for (int i = 0; i < 3000 && c.peer.heard().empty(); i++)
			std::this_thread::sleep_for(10ms);
		pthread_kill(waiter, SIGUSR1);
		std::this_thread::sleep_for(50ms);
		c.peer.say("O:mnt");
		std::this_thread::sleep_for(50ms);
		pthread_kill(waiter, SIGUSR1);
		std::this_thread::sleep_for(50ms);
		c.peer.say("pt=/media/da0\n");
	});
	EXPECT_EQ(qelmc_mount(h, da0), 0) << h->errmsg;
	daemon.join();
	EXPECT_STREQ(da0->mntpt, "/media/da0");
	// Restores the default action so the do-nothing handler does not outlast this test.
	signal(SIGUSR1, SIG_DFL);
}

TEST_F(CommandsTest, OutOfMemoryWhileFormatting)
{
	// A fresh connection's first send must malloc its buffer, so the malloc failure makes it fail
	// before anything is written.
	Connection fresh;  // no send buffer yet
	{
		AllocFailureScope fail(Alloc::malloc);
		EXPECT_EQ(qelmc_send(fresh.h, "quit\n"), -1);
	}
	EXPECT_EQ(std::string(fresh.h->errmsg), std::string("Error: malloc(): ") + strerror(ENOMEM));

	// A 100-character path exceeds the fixture's current send buffer, so formatting needs realloc,
	// and that failure stops the write.
	std::string long_path(100, 'x');
	{
		AllocFailureScope fail(Alloc::realloc);
		EXPECT_EQ(qelmc_mdattach(h, long_path.c_str()), -1);
	}
	EXPECT_EQ(std::string(h->errmsg), std::string("Error: realloc(): ") + strerror(ENOMEM));
	EXPECT_EQ(c.peer.heard(), "");
}

TEST_F(CommandsTest, FailuresWhileWaitingForTheReply)
{
	// A reply longer than the input buffer: growing it fails.
	c.peer.say("O:mntpt=/media/" + std::string(100, 'x') + "\n");
	{
		AllocFailureScope fail(Alloc::realloc);
		EXPECT_EQ(qelmc_mount(h, da0), -1);
	}
	EXPECT_EQ(h->errcode, 0xC00u);
	EXPECT_EQ(std::string(h->errmsg), std::string("Error: read_event(): realloc(): ") + strerror(ENOMEM));
	EXPECT_FALSE(da0->mounted);
	// Nothing was lost: the next command gets that reply, whole.
	EXPECT_EQ(qelmc_mount(h, da0), 0);
	std::string first_mntpt = "/media/" + std::string(100, 'x');
	EXPECT_EQ(da0->mntpt, first_mntpt);

	// A long event grows both buffers; a reply a little longer than it then
	// only needs a larger parse buffer.
	c.peer.say("S:dev=/dev/" + std::string(300, 'x') + "\n");
	ASSERT_EQ(qelmc_fetch_event(h, &ev), 1);
	c.peer.say("O:mntpt=/media/" + std::string(298, 'y') + "\n");
	{
		AllocFailureScope fail(Alloc::realloc);
		EXPECT_EQ(qelmc_mount(h, da0), -1);
	}
	EXPECT_EQ(std::string(h->errmsg), std::string("Error: parse_event(): realloc(): ") + strerror(ENOMEM));
	// The failed parse leaves the mount point from the earlier reply untouched.
	EXPECT_EQ(da0->mntpt, first_mntpt);

	c.peer.say("O:mntpt=/media/da0\n");
	{
		// This strdup failure comes after the device has been marked mounted, which is why the
		// flag stays set while mntpt is null.
		AllocFailureScope fail(Alloc::strdup);
		EXPECT_EQ(qelmc_mount(h, da0), -1);
	}
	EXPECT_EQ(std::string(h->errmsg), std::string("Error: strdup(): ") + strerror(ENOMEM));
	EXPECT_TRUE(da0->mounted);  // mounted, but its mount point is lost
	EXPECT_EQ(da0->mntpt, nullptr);
}

TEST_F(CommandsTest, DisconnectSaysQuitAndCloses)
{
	// After hand_over, disconnect writes quit, takes the staged O reply and closes the socket, so
	// F_GETFD on the old number fails.
	c.peer.hand_over(h);
	c.peer.say("O\n");
	int sock = h->sock;
	EXPECT_EQ(qelmc_disconnect(h), 0);
	EXPECT_EQ(c.peer.heard(), "quit\n");
	EXPECT_EQ(fcntl(sock, F_GETFD), -1);  // closed
}

// A descriptor the handle did not open is never closed: a fresh handle's
// is standard input.
TEST_F(CommandsTest, DisconnectClosesOnlyWhatTheHandleOpened)
{
	// fd 0's flags are compared before and after, showing that disconnecting a fresh handle leaves
	// standard input open.
	int in_flags = fcntl(0, F_GETFD);
	qelmc_t *fresh = qelmc_alloc_handle();
	EXPECT_EQ(qelmc_disconnect(fresh), 0);
	qelmc_free_handle(fresh);
	EXPECT_EQ(fcntl(0, F_GETFD), in_flags);

	c.peer.say("O\n");
	EXPECT_EQ(qelmc_disconnect(h), 0);  // attached by the test, not opened
	EXPECT_NE(fcntl(h->sock, F_GETFD), -1);
}

}  // namespace
