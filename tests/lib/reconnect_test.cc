// Connecting again after the daemon went away: the events missed meanwhile
// come out of qelmc_fetch_event as if the daemon had sent them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "descriptors.h"
#include "fake_daemon.h"
#include "peer.h"
#include "qelmc_internal.h"

namespace {

std::string lines(const std::vector<std::string> &v)
{
	std::string out;
	for (const std::string &line : v)
		out += line + "\n";
	return out;
}

// What an event shows of its record: "removed", or the label, the file
// system, the mount point while mounted and a speed other than 0.
std::string describe(const qelmc_dev_t *d)
{
	if (d->removed)
		return "removed";
	std::string out = d->volid;
	if (d->fsname)
		out += std::string(" ") + d->fsname;
	if (d->mounted)
		out += std::string(" on ") + (d->mntpt ? d->mntpt : "(null)");
	if (d->speed)
		out += " speed " + std::to_string(d->speed);
	return out;
}

class ReconnectTest : public ::testing::Test {
protected:
	ReconnectTest()
	{
		char tmpl[] = "/tmp/qelmc-test.XXXXXX";
		dir = mkdtemp(tmpl);
		path = dir + "/duzed.socket";
	}
	~ReconnectTest() override
	{
		if (block_of(h)->owns_sock)
			close(h->sock);
		qelmc_free_handle(h);
		unlink(path.c_str());
		rmdir(dir.c_str());
	}
	int reconnect() { return reconnect_at(h, path.c_str()); }
	// The next event, waiting while the daemon has yet to say it: 1, or
	// -1 on a failure.
	int next_event(qelmc_event_t *ev)
	{
		for (;;) {
			*ev = {};
			int rc = qelmc_fetch_event(h, ev);
			if (rc != 0 || qelmc_pending(h))
				return rc;
			if (!wait_readable(h->sock)) {
				ADD_FAILURE() << "the daemon said nothing more";
				return -1;
			}
		}
	}
	// Fetches until the loss is reported; the events before it go unseen.
	void fetch_until_loss()
	{
		qelmc_event_t ev;
		while (next_event(&ev) == 1)
			continue;
		ASSERT_EQ(qelmc_get_err(h, nullptr), unsigned(QELMC_ERR_LOST_CONNECTION)) << h->errmsg;
		ASSERT_FALSE(qelmc_pending(h));
	}
	void connect_and_lose()
	{
		ASSERT_EQ(connect_at(h, path.c_str()), 0) << h->errmsg;
		fetch_until_loss();
	}
	std::string listing()
	{
		std::string out;
		for (uint64_t i = 0; i < h->ndevs; i++)
			out += std::string(h->devs[i]->dev) + " " + describe(h->devs[i]) + "\n";
		return out;
	}

	std::string dir, path;
	qelmc_t *h = qelmc_alloc_handle();
};

// ---- What changed while the daemon was away ----

struct Expected {
	char type;
	std::string path;
	bool kept;           // the record the handle held before; else a new one
	std::string record;  // describe() as the event is handed out
	int code = 0;
};

struct Change {
	std::string name;
	std::vector<std::string> before;  // the lost connection's greeting
	std::string said;                 // and what it said before going away
	std::vector<std::string> after;   // the new greeting
	std::vector<Expected> events;
};

void PrintTo(const Change &c, std::ostream *os)
{
	*os << c.name;
}

const std::string kStick =
    "+:dev=/dev/da0:type=USBDISK:cmds=mount,unmount:volid=STICK:fs=msdosfs";

Change many()
{
	// More than the event queue holds: none may be dropped.
	Change c{"many", {}, "", {}, {}};
	for (int i = 0; i < 2 * QELMC_MAXEQSZ; i++) {
		std::string n = std::to_string(i);
		c.before.push_back("+:dev=/dev/da" + n);
		c.after.push_back("+:dev=/dev/db" + n);
		c.events.push_back({'-', "/dev/da" + n, true, "removed"});
	}
	for (int i = 0; i < 2 * QELMC_MAXEQSZ; i++) {
		std::string n = std::to_string(i);
		c.events.push_back({'+', "/dev/db" + n, false, "/dev/db" + n});
	}
	return c;
}

const Change kChanges[] = {
	{"gone", {kStick, "+:dev=/dev/da1"}, "", {"+:dev=/dev/da1"},
	    {{'-', "/dev/da0", true, "removed"}}},
	{"new", {kStick}, "",
	    {kStick, "+:dev=/dev/da1:type=USBDISK:cmds=mount:volid=NEW:fs=msdosfs:"
		     "mntpt=/media/new:speed=2:code=3"},
	    {{'+', "/dev/da1", false, "NEW msdosfs on /media/new speed 2", 3}}},
	{"mounted", {kStick}, "", {kStick + ":mntpt=/media/stick"},
	    {{'M', "/dev/da0", true, "STICK msdosfs on /media/stick"}}},
	{"unmounted", {kStick + ":mntpt=/media/stick"}, "", {kStick},
	    {{'U', "/dev/da0", true, "STICK msdosfs"}}},
	{"moved", {kStick + ":mntpt=/media/stick"}, "", {kStick + ":mntpt=/media/other"},
	    {{'U', "/dev/da0", true, "STICK msdosfs"},
		{'M', "/dev/da0", true, "STICK msdosfs on /media/other"}}},
	{"speed", {"+:dev=/dev/cd0:type=DVD:volid=FILM:speed=4"}, "",
	    {"+:dev=/dev/cd0:type=DVD:volid=FILM:speed=8"},
	    {{'V', "/dev/cd0", true, "FILM speed 8"}}},
	{"another_medium", {"+:dev=/dev/cd0:type=DVD:volid=FILM:mntpt=/media/cd0"}, "",
	    {"+:dev=/dev/cd0:type=DATACD:volid=FILM:mntpt=/media/cd0"},
	    {{'-', "/dev/cd0", true, "removed"}, {'+', "/dev/cd0", false, "FILM on /media/cd0"}}},
	{"another_label", {"+:dev=/dev/cd0:type=DVD:volid=FILM"}, "",
	    {"+:dev=/dev/cd0:type=DVD:volid=HOLIDAY"},
	    {{'-', "/dev/cd0", true, "removed"}, {'+', "/dev/cd0", false, "HOLIDAY"}}},
	// Fields in another order, and lines that the records keep with the
	// defaults they were given: the audio CD's label is always "Audio CD",
	// the DVD's and the unlabelled stick's come from their type and path.
	{"unchanged",
	    {kStick + ":mntpt=/media/stick", "+:dev=/dev/cd0:type=AUDIOCD:volid=CDDA:cmds=eject",
		"+:dev=/dev/cd1:type=DVD:speed=4", "+:dev=/dev/da1:type=USBDISK:cmds=mount"},
	    "",
	    {"+:cmds=eject:volid=OTHER:type=AUDIOCD:dev=/dev/cd0", "+:dev=/dev/cd1:speed=4:type=DVD",
		"mntpt=/media/stick:fs=msdosfs:cmds=unmount,mount:volid=STICK:type=USBDISK:dev=/dev/da0:+",
		"+:dev=/dev/da1:cmds=mount:type=USBDISK"},
	    {}},
	// Every kind at once: removals, then the changes in list order, then
	// the new devices in greeting order. A device reported removed before
	// the loss is new when it is back.
	{"in_order",
	    {"+:dev=/dev/a", "+:dev=/dev/b:volid=B", "+:dev=/dev/c:type=DVD:volid=FILM",
		"+:dev=/dev/d:type=DVD:volid=D:speed=4", "+:dev=/dev/e:volid=E:mntpt=/media/e",
		"+:dev=/dev/x:volid=X"},
	    "-:dev=/dev/x\n",
	    {"+:dev=/dev/n1:volid=N1", "+:dev=/dev/e:volid=E", "+:dev=/dev/x:volid=X2",
		"+:dev=/dev/d:type=DVD:volid=D:speed=8", "+:dev=/dev/c:type=DATACD:volid=DATA",
		"+:dev=/dev/b:volid=B:mntpt=/media/b", "+:dev=/dev/n2:volid=N2"},
	    {{'-', "/dev/a", true, "removed"}, {'-', "/dev/c", true, "removed"},
		{'M', "/dev/b", true, "B on /media/b"}, {'V', "/dev/d", true, "D speed 8"},
		{'U', "/dev/e", true, "E"}, {'+', "/dev/n1", false, "N1"},
		{'+', "/dev/x", false, "X2"}, {'+', "/dev/c", false, "DATA"},
		{'+', "/dev/n2", false, "N2"}}},
	many(),
};

class ReconnectChangeTest : public ReconnectTest,
			    public ::testing::WithParamInterface<Change> {};

TEST_P(ReconnectChangeTest, EventsBringTheListUpToDateOneByOne)
{
	const Change &change = GetParam();
	FakeDaemon d(path);
	d.send(lines(change.before) + "=\n" + change.said).hang_up();
	// The new connection's own events follow its greeting.
	d.next_client().send(lines(change.after) + "=\nS:code=77\n");
	d.start();
	connect_and_lose();

	std::map<std::string, qelmc_dev_t *> was;  // each path's newest record
	std::map<qelmc_dev_t *, int32_t> ids;
	for (uint64_t i = 0; i < h->ndevs; i++) {
		was[h->devs[i]->dev] = h->devs[i];
		ids[h->devs[i]] = h->devs[i]->id;
	}
	int32_t newest_id = h->devs[h->ndevs - 1]->id;
	std::string before = listing();

	ASSERT_EQ(reconnect(), 0) << h->errmsg;
	EXPECT_EQ(h->errcode, 0u);
	EXPECT_EQ(listing(), before);  // nothing takes effect before it is handed out
	for (const Expected &e : change.events) {
		SCOPED_TRACE(std::string(1, e.type) + " " + e.path);
		qelmc_event_t ev;
		ASSERT_EQ(next_event(&ev), 1) << h->errmsg;
		EXPECT_EQ(ev.type, e.type);
		ASSERT_NE(ev.devinfo, nullptr);
		EXPECT_EQ(ev.devinfo->dev, e.path);
		if (e.kept) {
			EXPECT_EQ(ev.devinfo, was[e.path]);
			EXPECT_EQ(ev.devinfo->id, ids[ev.devinfo]);
		} else {
			EXPECT_GT(ev.devinfo->id, newest_id);
		}
		EXPECT_EQ(describe(ev.devinfo), e.record);
		EXPECT_EQ(ev.code, e.code);
	}
	qelmc_event_t ev;
	ASSERT_EQ(next_event(&ev), 1) << h->errmsg;
	EXPECT_EQ(ev.type, 'S');
	EXPECT_EQ(ev.code, 77);
	EXPECT_EQ(qelmc_fetch_event(h, &ev), 0);
	EXPECT_FALSE(qelmc_pending(h));

	// The records that no event named are the same records, as they were.
	for (const auto &[p, d] : was) {
		bool named = false;
		for (const Expected &e : change.events)
			named = named || e.path == p;
		if (!named) {
			EXPECT_EQ(qelmc_dev_from_name(h, p.c_str()), d) << p;
			EXPECT_EQ(d->id, ids[d]);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(, ReconnectChangeTest, ::testing::ValuesIn(kChanges),
    [](const ::testing::TestParamInfo<Change> &info) { return info.param.name; });

// ---- Pending commands ----

struct Failed {
	int code;
	qelmc_dev_t *dev;
	uint32_t err;        // the handle's error code word in the callback
	size_t connections;  // the daemon's clients so far
	bool operator==(const Failed &) const = default;
};
std::vector<Failed> failed;
qelmc_t *failing_handle;
FakeDaemon *failing_daemon;

void note_failure(int code, qelmc_dev_t *dev)
{
	failed.push_back({code, dev, qelmc_get_err(failing_handle, nullptr),
	    failing_daemon->connections()});
	// A command queued now could get no reply either.
	EXPECT_EQ(qelmc_eject_async(failing_handle, dev, false, note_failure), -1);
}

// The commands the lost connection carried get no reply: each callback
// runs once, inside the reconnect and before it connects, and none of them
// is sent again.
TEST_F(ReconnectTest, PendingCommandsFailOnceEach)
{
	FakeDaemon d(path);
	d.greet({kStick, "+:dev=/dev/cd0:type=DVD:cmds=eject"}).await_lines(1).hang_up();
	d.next_client().greet({kStick, "+:dev=/dev/cd0:type=DVD:cmds=eject"}).reply("O");
	d.start();
	failed.clear();
	failing_handle = h;
	failing_daemon = &d;
	ASSERT_EQ(connect_at(h, path.c_str()), 0) << h->errmsg;
	qelmc_dev_t *da0 = qelmc_dev_from_name(h, "/dev/da0");
	qelmc_dev_t *cd0 = qelmc_dev_from_name(h, "/dev/cd0");
	ASSERT_EQ(qelmc_mount_async(h, da0, note_failure), 0);
	ASSERT_EQ(qelmc_size_async(h, da0, note_failure), 0);
	ASSERT_EQ(qelmc_eject_async(h, cd0, true, note_failure), 0);
	fetch_until_loss();
	EXPECT_TRUE(failed.empty());

	ASSERT_EQ(reconnect(), 0) << h->errmsg;
	const Failed lost = {-1, nullptr, QELMC_ERR_LOST_CONNECTION, 1};
	std::vector<Failed> expected(3, lost);
	expected[0].dev = expected[1].dev = da0;
	expected[2].dev = cd0;
	EXPECT_EQ(failed, expected);
	EXPECT_EQ(h->ncmds, 0u);
	EXPECT_EQ(h->errcode, 0u);
	EXPECT_FALSE(da0->mounted);

	// The first line the new daemon hears is the next command's.
	EXPECT_EQ(qelmc_eject(h, cd0, false), 0) << h->errmsg;
	EXPECT_EQ(d.lines(0), (std::vector<std::string>{"mount /dev/da0"}));
	EXPECT_EQ(d.lines(1), (std::vector<std::string>{"eject /dev/cd0"}));
	EXPECT_EQ(failed.size(), 3u);
}

// ---- Refusals ----

void never_called(int, qelmc_dev_t *)
{
	ADD_FAILURE() << "a callback ran";
}

// A call in the wrong state is the caller's mistake: refused with
// QELMC_ERR_INVALID_ARGUMENT before anything is done.
TEST_F(ReconnectTest, RefusedInTheWrongState)
{
	struct Case {
		const char *name;
		std::function<void(Connection &)> make;
		std::string why;
	} cases[] = {
		{"never connected",
		    [](Connection &c) {
			    qelmc_free_handle(c.h);
			    c.h = qelmc_alloc_handle();
		    },
		    "Never connected; qelmc_connect connects"},
		{"connect failed",
		    [](Connection &c) {
			    qelmc_free_handle(c.h);
			    c.h = qelmc_alloc_handle();
			    ASSERT_EQ(connect_at(c.h, "/nonexistent/duzed.socket"), -1);
		    },
		    "Never connected; qelmc_connect connects"},
		{"connected",
		    [](Connection &c) {
			    ASSERT_EQ(qelmc_mount_async(c.h, c.h->devs[0], never_called), 0);
		    },
		    "The connection is not lost"},
		{"disconnected",
		    [](Connection &c) {
			    c.peer.say("O\n");
			    ASSERT_EQ(qelmc_disconnect(c.h), 0);
		    },
		    "The connection was closed by qelmc_disconnect"},
		{"events pending",
		    [](Connection &c) {
			    c.peer.say("S\nS\n");
			    c.peer.hang_up();
			    qelmc_event_t ev;
			    ASSERT_EQ(qelmc_fetch_event(c.h, &ev), 1);
		    },
		    "Events are pending; fetch them first"},
	};
	FakeDaemon d(path);
	d.greet({kStick});
	d.start();
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		Connection c;
		c.greet(kStick + "\n");
		k.make(c);
		int sock = c.h->sock;
		uint64_t ncmds = c.h->ncmds;
		EXPECT_EQ(reconnect_at(c.h, path.c_str()), -1);
		EXPECT_EQ(c.h->errcode, unsigned(QELMC_ERR_INVALID_ARGUMENT));
		EXPECT_EQ(c.h->errmsg, "Error: qelmc_reconnect(): " + k.why);
		EXPECT_EQ(c.h->sock, sock);
		EXPECT_EQ(c.h->ncmds, ncmds);
	}
	EXPECT_EQ(d.connections(), 0u);
}

// ---- A reconnect that fails ----

// Each failure is reported as a connect reports it and leaves the handle
// as it was, with no descriptor of its own; the next attempt succeeds.
TEST_F(ReconnectTest, FailedAttemptLeavesTheHandleAsItWas)
{
	{
		FakeDaemon d(path);
		d.greet({kStick + ":mntpt=/media/stick", "+:dev=/dev/da1"}).hang_up();
		d.start();
		connect_and_lose();
	}
	int sock = h->sock;
	qelmc_dev_t *da0 = qelmc_dev_from_name(h, "/dev/da0");
	std::string before = listing();
	int descriptors = open_descriptors();

	struct Attempt {
		const char *name;
		const char *daemon_says;  // null: no daemon listens
		unsigned code;
		std::string message;
	} attempts[] = {
		{"no daemon", nullptr, 0xC00,
		    "Fatal error: uconnect(" + path + "): Error: connect(" + path + "): " +
			strerror(ENOENT)},
		{"greeting cut short", "+:dev=/dev/da0\n+:dev=/dev/da2:ty", QELMC_ERR_LOST_CONNECTION,
		    "Error: read_event(): Lost connection to DUZED"},
		{"refused", "E:code=258\n", 0x10800, "Error: Permission denied"},
		{"unexpected line", "+:dev=/dev/da0\nO\n", 0xC00, "Error: Unexpected event (79) received"},
	};
	for (const Attempt &a : attempts) {
		SCOPED_TRACE(a.name);
		{
			FakeDaemon d(path);
			if (a.daemon_says) {
				d.send(a.daemon_says).hang_up();
				d.start();
			}
			EXPECT_EQ(reconnect(), -1);
		}
		EXPECT_EQ(h->errcode, a.code);
		EXPECT_EQ(h->errmsg, a.message);
		EXPECT_EQ(h->sock, sock);
		EXPECT_EQ(listing(), before);
		EXPECT_EQ(qelmc_dev_from_name(h, "/dev/da0"), da0);
		EXPECT_FALSE(qelmc_pending(h));
		EXPECT_EQ(open_descriptors(), descriptors);
	}

	FakeDaemon d(path);
	d.greet({kStick});
	d.start();
	ASSERT_EQ(reconnect(), 0) << h->errmsg;
	EXPECT_EQ(fcntl(sock, F_GETFD), -1);  // the lost connection's socket is closed
	qelmc_event_t ev;
	ASSERT_EQ(next_event(&ev), 1) << h->errmsg;
	EXPECT_EQ(ev.type, '-');
	ASSERT_EQ(next_event(&ev), 1) << h->errmsg;
	EXPECT_EQ(ev.type, 'U');
	EXPECT_EQ(ev.devinfo, da0);
}

// A daemon restarted again and again costs no descriptor.
TEST_F(ReconnectTest, DescriptorsDoNotGrowOverRestarts)
{
	constexpr int kRestarts = 10;
	FakeDaemon d(path);
	for (int i = 0; i <= kRestarts; i++) {
		if (i > 0)
			d.next_client();
		d.greet({"+:dev=/dev/da" + std::to_string(i)}).hang_up();
	}
	d.start();
	connect_and_lose();
	int descriptors = open_descriptors();
	for (int i = 1; i <= kRestarts; i++) {
		SCOPED_TRACE("restart " + std::to_string(i));
		ASSERT_EQ(reconnect(), 0) << h->errmsg;
		fetch_until_loss();
		EXPECT_EQ(open_descriptors(), descriptors);
		int32_t pos = 0;
		qelmc_dev_t *live = qelmc_next_dev(h, &pos, false);
		ASSERT_NE(live, nullptr);
		EXPECT_EQ(live->dev, "/dev/da" + std::to_string(i));
	}
}

}  // namespace
