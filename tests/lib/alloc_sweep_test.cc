// Running out of memory at every step: for each operation of the library
// the nth allocation (of any kind) fails, for n = 1, 2, ... until the
// operation meets no failure. Each failure must come back as -1 with 0xC00
// and the chain of callers in front of the failed call; the same operation,
// repeated, must then succeed with the right result on the same handle; and
// the device list must stay consistent. Leaks show in the sanitized build,
// whose leak checker fails the binary at exit.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "alloc_fail.h"
#include "fake_daemon.h"
#include "peer.h"
#include "qelmc_internal.h"

namespace {

// Long enough that a command naming it outgrows a new send buffer, and a
// reply naming it outgrows the buffers that the greeting left.
const std::string kDisk = "/dev/" + std::string(110, 'd');
const std::string kImage = "/tmp/" + std::string(120, 'i') + ".img";
// An event the daemon says between a command and its reply; longer than
// any line before it, so reading and parsing it need bigger buffers.
const std::string kInterim = "S:dev=" + kDisk + ":volid=" + std::string(300, 'v');
const std::string kNoMemory = strerror(ENOMEM);
constexpr unsigned kOutOfMemory = QELMC_ERR_FATAL | QELMC_ERR_ERRNO;

struct Completion {
	int code;
	qelmc_dev_t *dev;
	bool operator==(const Completion &) const = default;
};
std::vector<Completion> completions;

void complete(int code, qelmc_dev_t *dev)
{
	completions.push_back({code, dev});
}

// A failure the sweep may meet: the callers in front of the failed call,
// and whether the failure costs the daemon's line that was being handled.
struct Chain {
	std::string calls;
	bool loses_line = false;
};

struct Row;

// A directory of its own, removed when empty at the end.
struct TempDir {
	TempDir()
	{
		char tmpl[] = "/tmp/qelmc-sweep.XXXXXX";
		path = mkdtemp(tmpl);
	}
	~TempDir() { rmdir(path.c_str()); }
	std::string path;
};

// A fake daemon listening in a directory of its own.
struct Listener {
	TempDir dir;
	std::string path = dir.path + "/duzed.socket";
	FakeDaemon daemon{path};
};

struct Case {
	explicit Case(const Row &row);
	qelmc_t *h() const { return c.h; }
	qelmc_dev_t *dev(const std::string &path) const
	{
		return qelmc_dev_from_name(c.h, path.c_str());
	}
	int fetch()
	{
		ev = {};
		return qelmc_fetch_event(c.h, &ev);
	}

	~Case()
	{
		// A reconnect leaves the handle a socket of its own.
		if (c.h && block_of(c.h)->owns_sock)
			close(c.h->sock);
	}

	std::unique_ptr<Listener> daemon;  // for a reconnect
	Connection c;
	int answered = 0;           // commands the daemon has said a reply to
	int replies = 0;            // of those, the ones the operation caused
	int queued = 0;             // events the preparation left queued
	size_t heard_before = 0;    // what the client wrote during preparation
	bool said = false;          // the operation's lines have been said
	const Chain *failure = nullptr;  // what the first run met
	qelmc_event_t ev = {};
};

struct Row {
	std::string name;
	std::vector<std::string> greeting;    // a fresh handle reads these first,
	std::function<void(Case &)> prepare;  // then this runs, without failures
	std::function<int(Case &)> run;       // the operation
	int result = 0;                       // of a run that meets no failure
	std::vector<Chain> chains;            // every failure met, and only those
	std::function<void(Case &)> after_failure;  // the state a failure leaves
	std::function<void(Case &)> check;    // the state after a successful run
};

void PrintTo(const Row &row, std::ostream *os)
{
	*os << row.name;
}

std::string lines(const std::vector<std::string> &v)
{
	std::string out;
	for (const std::string &line : v)
		out += line + "\n";
	return out;
}

Case::Case(const Row &row)
{
	completions.clear();
	if (!row.greeting.empty())
		c.greet(lines(row.greeting));
	if (row.prepare)
		row.prepare(*this);
	heard_before = c.peer.heard().size();
}

// The list oldest first: the paths, "(removed)" after removed records.
std::string listing(qelmc_t *h)
{
	qelmc_dev_t **devs;
	int32_t n = qelmc_get_devlist(h, &devs);
	std::string out;
	for (int32_t i = 0; i < n; i++) {
		if (i > 0)
			out += ' ';
		out += devs[i]->dev;
		if (devs[i]->removed)
			out += "(removed)";
	}
	return out;
}

// The look-ups agree with the list: iteration runs newest to oldest, every
// id finds its record, every path its newest live record (else its newest
// removed one), and no path has two live records.
void expect_consistent(qelmc_t *h)
{
	qelmc_dev_t **devs;
	int32_t n = qelmc_get_devlist(h, &devs);
	int32_t pos = 0;
	for (int32_t i = n - 1; i >= 0; i--)
		EXPECT_EQ(qelmc_next_dev(h, &pos, true), devs[i]);
	EXPECT_EQ(qelmc_next_dev(h, &pos, true), nullptr);

	std::map<std::string, qelmc_dev_t *> newest, newest_live;
	uint64_t live = 0;
	for (int32_t i = 0; i < n; i++) {
		live += !devs[i]->removed;
		qelmc_dev_t *d = devs[i];
		ASSERT_NE(d->dev, nullptr);
		EXPECT_NE(d->volid, nullptr) << d->dev;
		if (i > 0) {
			EXPECT_LT(devs[i - 1]->id, d->id);
		}
		EXPECT_EQ(qelmc_dev_from_id(h, d->id), d) << d->dev;
		if (!d->removed) {
			EXPECT_EQ(newest_live.count(d->dev), 0u) << "two live records of " << d->dev;
			newest_live[d->dev] = d;
		}
		newest[d->dev] = d;
	}
	for (const auto &[path, d] : newest) {
		auto found = newest_live.find(path);
		EXPECT_EQ(qelmc_dev_from_name(h, path.c_str()),
		    found != newest_live.end() ? found->second : d) << path;
	}
	EXPECT_EQ(block_of(h)->live, live);
}

// Something the daemon said is still to be handed out: queued, buffered
// or not read yet.
bool input_left(qelmc_t *h)
{
	if (h->evq_next < h->evq_len || h->in_len > h->in_consumed)
		return true;
	struct pollfd p = {h->sock, POLLIN, 0};
	return poll(&p, 1, 0) > 0;
}

// Hands out everything that is left.
std::vector<qelmc_event_t> drain(Case &k)
{
	std::vector<qelmc_event_t> out;
	for (int i = 0; i < 1000; i++) {
		int rc = k.fetch();
		if (rc < 0) {
			ADD_FAILURE() << "fetch: " << qelmc_errstr(k.h());
			break;
		}
		if (rc == 1)
			out.push_back(k.ev);
		else if (!input_left(k.h()))
			break;
	}
	return out;
}

// What the client wrote after the preparation, cut into lines.
std::vector<std::string> heard_lines(Case &k)
{
	std::string text = k.c.peer.heard().substr(k.heard_before);
	std::vector<std::string> out;
	for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
		out.push_back(text.substr(at, nl + 1 - at));
	return out;
}

// ---- Commands ----

// One command in its synchronous and its asynchronous form.
struct Command {
	std::string name;
	std::function<int(qelmc_t *, qelmc_dev_t *)> sync;
	std::function<int(qelmc_t *, qelmc_dev_t *)> async;  // completes with `complete`
	std::string sent;    // the line the daemon hears
	std::string reply;   // the daemon's "O" line
	bool targets_disk;   // the completion names the record
	bool copies_mount_point;
	std::function<void(qelmc_dev_t *)> effect;  // on the record, once done
};

const std::string kMountPoint = "/media/" + std::string(20, 'm');

std::vector<Command> commands()
{
	auto none = [](qelmc_dev_t *) {};
	auto sizes = [](qelmc_dev_t *d) {
		EXPECT_EQ(d->mediasize, 1000000);
		EXPECT_EQ(d->used, 250000);
		EXPECT_EQ(d->free, 750000);
	};
	std::string size_reply = "O:command=size " + kDisk + ":mediasize=1000000:used=250000:free=750000";
	return {
		{"mount", qelmc_mount,
		    [](qelmc_t *h, qelmc_dev_t *d) { return qelmc_mount_async(h, d, complete); },
		    "mount " + kDisk + "\n", "O:command=mount " + kDisk + ":mntpt=" + kMountPoint,
		    true, true,
		    [](qelmc_dev_t *d) {
			    EXPECT_TRUE(d->mounted);
			    EXPECT_EQ(d->mntpt, kMountPoint);
		    }},
		{"unmount",
		    [](qelmc_t *h, qelmc_dev_t *d) { return qelmc_unmount(h, d, false); },
		    [](qelmc_t *h, qelmc_dev_t *d) { return qelmc_unmount_async(h, d, false, complete); },
		    "unmount " + kDisk + "\n", "O:command=unmount " + kDisk, true, false,
		    [](qelmc_dev_t *d) { EXPECT_FALSE(d->mounted); }},
		{"eject",
		    [](qelmc_t *h, qelmc_dev_t *d) { return qelmc_eject(h, d, true); },
		    [](qelmc_t *h, qelmc_dev_t *d) { return qelmc_eject_async(h, d, true, complete); },
		    "eject -f " + kDisk + "\n", "O:command=eject -f " + kDisk, true, false,
		    [](qelmc_dev_t *d) { EXPECT_TRUE(d->mounted); }},
		{"size", qelmc_size,
		    [](qelmc_t *h, qelmc_dev_t *d) { return qelmc_size_async(h, d, complete); },
		    "size " + kDisk + "\n", size_reply, true, false, sizes},
		{"set_speed",
		    [](qelmc_t *h, qelmc_dev_t *d) { return qelmc_set_speed(h, d, 8); },
		    [](qelmc_t *h, qelmc_dev_t *d) { return qelmc_set_speed_async(h, d, 8, complete); },
		    "speed " + kDisk + " 8\n", "O:command=speed " + kDisk + " 8", true, false, none},
		{"mdattach",
		    [](qelmc_t *h, qelmc_dev_t *) { return qelmc_mdattach(h, kImage.c_str()); },
		    [](qelmc_t *h, qelmc_dev_t *) {
			    return qelmc_mdattach_async(h, kImage.c_str(), complete);
		    },
		    "mdattach \"" + kImage + "\"\n", "O:command=mdattach \"" + kImage + "\"",
		    false, false, none},
		// The raw forms: the synchronous one applies no effect, the
		// asynchronous one the effect its format's first word names.
		{"send",
		    [](qelmc_t *h, qelmc_dev_t *d) { return qelmc_send(h, "size %s\n", d->dev); },
		    [](qelmc_t *h, qelmc_dev_t *d) {
			    return qelmc_send_async(h, d, complete, "size %s\n", d->dev);
		    },
		    "size " + kDisk + "\n", size_reply, true, false, none},
	};
}

// The disk the commands name, reported mounted, so that an unmount shows.
// Its one line is shorter than every reply.
const std::vector<std::string> kDiskGreeting = {"+:dev=" + kDisk};

void mark_mounted(Case &k)
{
	k.dev(kDisk)->mounted = true;
}

// The daemon says a reply ahead of each command the client is about to
// write, once per command, and an event before each reply.
void owe_reply(Case &k, const std::string &reply)
{
	int heard = 0;
	for (char ch : k.c.peer.heard())
		heard += ch == '\n';
	if (k.answered > heard)
		return;
	k.c.peer.say(kInterim + "\n" + reply + "\n");
	k.answered++;
	k.replies++;
}

// The command went out whole each time it went out, its effect shows, and
// every event said in between is handed out afterwards, but for one line
// that a failure may have cost.
void check_command(Case &k, const Command &cmd)
{
	cmd.effect(k.dev(kDisk));
	std::vector<std::string> heard = heard_lines(k);
	EXPECT_FALSE(heard.empty());
	for (const std::string &line : heard)
		EXPECT_EQ(line, cmd.sent);
	int interim = 0;
	for (const qelmc_event_t &ev : drain(k)) {
		EXPECT_EQ(ev.type, 'S');
		EXPECT_EQ(ev.devinfo, k.dev(kDisk));
		interim++;
	}
	int lost = k.failure && k.failure->loses_line ? 1 : 0;
	EXPECT_EQ(interim, k.queued + k.replies - lost);
	EXPECT_EQ(listing(k.h()), kDisk);
}

const std::vector<Chain> kCommandChains = {
	{"malloc()"},                       // the send buffer
	{"realloc()"},                      // the send buffer grows
	{"read_event(): realloc()"},        // the input buffer grows
	{"parse_event(): realloc()", true},
	{"push_event(): strdup()", true},
};

Row command_row(const Command &cmd)
{
	Row row;
	row.name = cmd.name;
	row.greeting = kDiskGreeting;
	row.prepare = mark_mounted;
	row.run = [cmd](Case &k) {
		owe_reply(k, cmd.reply);
		return cmd.sync(k.h(), k.dev(kDisk));
	};
	row.chains = kCommandChains;
	if (cmd.copies_mount_point)
		row.chains.push_back({"strdup()"});
	row.check = [cmd](Case &k) { check_command(k, cmd); };
	return row;
}

// A mount while the event queue is full: the reply is looked for behind the
// event that does not fit, and must take nothing of it.
Row mount_behind_full_queue(const Command &mount)
{
	Row row = command_row(mount);
	row.name = "mount_behind_full_queue";
	row.prepare = [](Case &k) {
		mark_mounted(k);
		std::string events;
		for (int i = 0; i < QELMC_MAXEQSZ; i++)
			events += "S:dev=" + kDisk + "\n";
		k.c.peer.say(events + "O\n");
		ASSERT_EQ(qelmc_eject(k.h(), k.dev(kDisk), false), 0);
		k.answered = 1;
		k.queued = QELMC_MAXEQSZ;
	};
	// The buffers exist; parsing the reply loses the reply, not an event.
	row.chains = {
		{"read_event(): realloc()"},
		{"parse_event(): realloc()"},
		{"strdup()"},
	};
	return row;
}

Row async_row(const Command &cmd)
{
	Row row;
	row.name = cmd.name + "_async";
	row.greeting = kDiskGreeting;
	row.prepare = mark_mounted;
	row.run = [cmd](Case &k) { return cmd.async(k.h(), k.dev(kDisk)); };
	row.chains = {{"malloc()"}, {"realloc()"}, {"strdup()"}};
	row.after_failure = [](Case &k) {
		EXPECT_EQ(k.h()->ncmds, 0u);
		EXPECT_EQ(k.c.peer.heard(), "");
	};
	// Queued once and written once; its reply completes it.
	row.check = [cmd](Case &k) {
		EXPECT_EQ(k.h()->ncmds, 1u);
		EXPECT_EQ(k.c.peer.heard(), cmd.sent);
		k.c.peer.say(cmd.reply + "\n");
		EXPECT_EQ(k.fetch(), 0);
		qelmc_dev_t *disk = k.dev(kDisk);
		EXPECT_EQ(completions, (std::vector<Completion>{{0, cmd.targets_disk ? disk : nullptr}}));
		cmd.effect(disk);
		EXPECT_EQ(k.h()->ncmds, 0u);
		EXPECT_EQ(listing(k.h()), kDisk);
	};
	return row;
}

// The reply to a queued command, dispatched inside a fetch. A reply that a
// failure has cost is said again, as if the daemon repeated it.
Row reply_row(const Command &cmd)
{
	Row row;
	row.name = cmd.name + "_reply";
	row.greeting = kDiskGreeting;
	row.prepare = [cmd](Case &k) {
		mark_mounted(k);
		ASSERT_EQ(cmd.async(k.h(), k.dev(kDisk)), 0);
	};
	row.run = [cmd](Case &k) {
		if (!input_left(k.h()))
			k.c.peer.say(cmd.reply + "\n");
		return k.fetch();
	};
	row.chains = {
		{"read_event(): realloc()"},
		{"push_event(): strdup()", true},
		{"parse_event(): realloc()", true},
	};
	if (cmd.copies_mount_point)
		row.chains.push_back({"strdup()", true});
	row.after_failure = [](Case &k) {
		EXPECT_EQ(k.h()->ncmds, 1u);
		EXPECT_TRUE(completions.empty());
	};
	row.check = [cmd](Case &k) {
		qelmc_dev_t *disk = k.dev(kDisk);
		EXPECT_EQ(completions, (std::vector<Completion>{{0, cmd.targets_disk ? disk : nullptr}}));
		cmd.effect(disk);
		EXPECT_EQ(k.h()->ncmds, 0u);
		EXPECT_FALSE(input_left(k.h()));
		EXPECT_EQ(k.c.peer.heard(), cmd.sent);
	};
	return row;
}

// ---- The greeting ----

std::vector<std::string> greeting_lines()
{
	std::vector<std::string> out = {
		"+:dev=/dev/da0:type=USBDISK:cmds=mount,unmount:volid=STICK:mntpt=/media/da0:fs=msdosfs",
		"+:dev=/dev/cd0:type=AUDIOCD:volid=CDDA",
		"+:dev=/dev/cd1:type=DVD",
		"+:dev=" + kDisk,
	};
	// Enough devices that the list and its index grow.
	for (int i = 1; i <= 13; i++)
		out.push_back("+:dev=/dev/da" + std::to_string(i));
	return out;
}

std::string path_of(const std::string &line)
{
	size_t at = line.find("dev=") + 4;
	return line.substr(at, line.find(':', at) - at);
}

Row greeting_row()
{
	Row row;
	row.name = "greeting";
	row.run = [](Case &k) {
		if (!k.said)
			k.c.peer.say(lines(greeting_lines()) + "=\n");
		k.said = true;
		return read_device_list(k.h());
	};
	row.chains = {
		{"read_event(): malloc()"},
		{"read_event(): realloc()"},
		{"parse_event(): parse_event(): realloc()", true},
		{"parse_event(): add_device(): calloc()", true},
		{"parse_event(): add_device(): realloc()", true},
		{"parse_event(): add_device(): malloc()", true},
	};
	// Reading on after a failure finishes the list, without the one line
	// the failure may have cost.
	row.check = [](Case &k) {
		std::vector<std::string> all;
		for (const std::string &line : greeting_lines())
			all.push_back(path_of(line));
		std::set<std::string> allowed;
		auto join = [](const std::vector<std::string> &paths) {
			std::string out;
			for (const std::string &p : paths)
				out += (out.empty() ? "" : " ") + p;
			return out;
		};
		allowed.insert(join(all));
		if (k.failure && k.failure->loses_line)
			for (size_t i = 0; i < all.size(); i++) {
				std::vector<std::string> less = all;
				less.erase(less.begin() + long(i));
				allowed.insert(join(less));
			}
		EXPECT_EQ(allowed.count(listing(k.h())), 1u) << listing(k.h());
		if (qelmc_dev_t *d = k.dev("/dev/da0")) {
			EXPECT_STREQ(d->volid, "STICK");
			EXPECT_STREQ(d->mntpt, "/media/da0");
			EXPECT_STREQ(d->fsname, "msdosfs");
			EXPECT_EQ(d->cmds, QELMC_CMD_MOUNT | QELMC_CMD_UNMOUNT | QELMC_CMD_MOUNTABLE);
		}
		if (qelmc_dev_t *d = k.dev("/dev/cd0")) {
			EXPECT_STREQ(d->volid, "Audio CD");
		}
		if (qelmc_dev_t *d = k.dev("/dev/cd1")) {
			EXPECT_STREQ(d->volid, "DVD");
		}
		if (qelmc_dev_t *d = k.dev(kDisk)) {
			EXPECT_EQ(d->volid, kDisk);
		}
		EXPECT_FALSE(input_left(k.h()));
	};
	return row;
}

// ---- Events ----

// A line that a fetch hands out as one event. A line that a failure has
// cost is said again, as if the daemon repeated it.
struct EventLine {
	std::string name;
	std::vector<std::string> greeting;
	std::function<void(Case &)> prepare;
	std::string line;
	char type;
	std::string path;      // of the record the event names
	std::string listing;   // afterwards
	std::vector<Chain> chains;
	std::function<void(qelmc_dev_t *)> record;  // the record afterwards
};

Row event_row(const EventLine &e)
{
	Row row;
	row.name = e.name;
	row.greeting = e.greeting;
	row.prepare = e.prepare;
	row.run = [e](Case &k) {
		if (!input_left(k.h()))
			k.c.peer.say(e.line + "\n");
		return k.fetch();
	};
	row.result = 1;
	row.chains = e.chains;
	row.check = [e](Case &k) {
		EXPECT_EQ(k.ev.type, e.type);
		EXPECT_EQ(k.ev.devinfo, k.dev(e.path));
		EXPECT_EQ(listing(k.h()), e.listing);
		if (e.record)
			e.record(k.dev(e.path));
		EXPECT_TRUE(drain(k).empty());
	};
	return row;
}

const std::string kLabel(100, 'L');

std::vector<std::string> numbered_devices(int n)
{
	std::vector<std::string> out;
	for (int i = 0; i < n; i++)
		out.push_back("+:dev=/dev/da" + std::to_string(i));
	return out;
}

std::string numbered_listing(int n)
{
	std::string out;
	for (int i = 0; i < n; i++)
		out += (i ? " /dev/da" : "/dev/da") + std::to_string(i);
	return out;
}

std::vector<EventLine> event_lines()
{
	const std::vector<std::string> one = {"+:dev=/dev/da0"};
	// Lines longer than the greeting's need bigger buffers.
	const std::vector<Chain> transport = {
		{"read_event(): realloc()"},
		{"push_event(): strdup()", true},
		{"parse_event(): realloc()", true},
	};
	std::vector<Chain> new_slab = transport;
	new_slab.push_back({"add_device(): malloc()", true});
	const std::string slabful(kSlabRoom, 'L');
	return {
		{"add_device", one, nullptr,
		    "+:dev=/dev/da1:type=USBDISK:cmds=mount,unmount:volid=" + kLabel +
			":mntpt=/media/da1:fs=msdosfs",
		    '+', "/dev/da1", "/dev/da0 /dev/da1", transport,
		    [](qelmc_dev_t *d) {
			    EXPECT_EQ(d->volid, kLabel);
			    EXPECT_STREQ(d->mntpt, "/media/da1");
			    EXPECT_STREQ(d->fsname, "msdosfs");
			    EXPECT_TRUE(d->mounted);
			    EXPECT_EQ(d->type, QELMC_TYPE_USBDISK);
			    EXPECT_EQ(d->cmds, 0x13);
		    }},
		{"add_audio_cd", one, nullptr, "+:dev=/dev/cd0:type=AUDIOCD:volid=" + kLabel, '+',
		    "/dev/cd0", "/dev/da0 /dev/cd0", transport,
		    [](qelmc_dev_t *d) {
			    EXPECT_STREQ(d->volid, "Audio CD");
			    EXPECT_EQ(d->cmds, QELMC_CMD_DISC);
		    }},
		{"add_unlabelled", one, nullptr, "+:dev=/dev/" + kLabel, '+', "/dev/" + kLabel,
		    "/dev/da0 /dev/" + kLabel, transport,
		    [](qelmc_dev_t *d) { EXPECT_EQ(d->volid, "/dev/" + kLabel); }},
		// The 13th path grows the path index, the 17th record the list.
		{"add_growing_index", numbered_devices(12), nullptr, "+:dev=/dev/da12", '+',
		    "/dev/da12", numbered_listing(13),
		    {{"push_event(): strdup()", true}, {"add_device(): calloc()", true}},
		    nullptr},
		{"add_growing_list", numbered_devices(16), nullptr, "+:dev=/dev/da16", '+',
		    "/dev/da16", numbered_listing(17),
		    {{"push_event(): strdup()", true}, {"add_device(): realloc()", true}},
		    nullptr},
		// A record fits in the room its slab has left and allocates
		// nothing; one that does not needs a new slab, and one larger than
		// a slab a slab of its own.
		{"add_filling_slab", {"+:dev=/dev/da0:volid=" + slabful.substr(200)}, nullptr,
		    "+:dev=/dev/da1", '+', "/dev/da1", "/dev/da0 /dev/da1",
		    {{"push_event(): strdup()", true}, {"add_device(): malloc()", true}},
		    nullptr},
		{"add_larger_than_a_slab", one, nullptr, "+:dev=/dev/da1:volid=" + slabful, '+',
		    "/dev/da1", "/dev/da0 /dev/da1", new_slab,
		    [slabful](qelmc_dev_t *d) { EXPECT_EQ(d->volid, slabful); }},
		{"add_again_after_removal", one,
		    [](Case &k) {
			    k.c.peer.say("-:dev=/dev/da0\n");
			    ASSERT_EQ(k.fetch(), 1);
		    },
		    "+:dev=/dev/da0:volid=" + kLabel, '+', "/dev/da0",
		    "/dev/da0(removed) /dev/da0", transport,
		    [](qelmc_dev_t *d) {
			    EXPECT_FALSE(d->removed);
			    EXPECT_EQ(d->volid, kLabel);
		    }},
		{"mount_event", one, nullptr, "M:dev=/dev/da0:mntpt=/media/" + kLabel, 'M',
		    "/dev/da0", "/dev/da0",
		    [&] {
			    std::vector<Chain> chains = transport;
			    chains.push_back({"strdup()", true});
			    return chains;
		    }(),
		    [](qelmc_dev_t *d) {
			    EXPECT_TRUE(d->mounted);
			    EXPECT_EQ(d->mntpt, "/media/" + kLabel);
		    }},
		{"remove_event", one, nullptr, "-:dev=/dev/da0", '-', "/dev/da0", "/dev/da0(removed)",
		    {{"push_event(): strdup()", true}}, nullptr},
		// A line that arrived while a command waited is already queued.
		{"queued_line", one,
		    [](Case &k) {
			    k.c.peer.say("+:dev=/dev/da1:volid=" + kLabel + "\nO\n");
			    ASSERT_EQ(qelmc_eject(k.h(), k.dev("/dev/da0"), false), 0);
		    },
		    "+:dev=/dev/da1:volid=" + kLabel, '+', "/dev/da1", "/dev/da0 /dev/da1",
		    {}, nullptr},
	};
}

// Several lines at once, each longer than the one before: fetched until
// nothing is left. Growing the input buffer can fail while earlier lines
// wait in the queue; that failure is reported like any other. After a
// failure, fetching on hands out the rest, in order, without the one line
// the failure may have cost.
Row several_lines_row()
{
	Row row;
	row.name = "several_lines";
	row.greeting = {"+:dev=/dev/da0"};
	row.run = [](Case &k) {
		if (!k.said)
			for (int i = 1; i <= 3; i++)
				k.c.peer.say("+:dev=/dev/da" + std::to_string(i) + ":volid=" +
				    std::string(size_t(80 * i), 'L') + "\n");
		k.said = true;
		for (int i = 0; i < 100; i++) {
			int rc = k.fetch();
			if (rc < 0)
				return -1;
			if (rc == 0 && !input_left(k.h()))
				return 0;
		}
		return -2;
	};
	row.chains = {
		{"read_event(): realloc()"},
		{"push_event(): strdup()", true},
		{"parse_event(): realloc()", true},
	};
	row.check = [](Case &k) {
		std::set<std::string> allowed = {"/dev/da0 /dev/da1 /dev/da2 /dev/da3"};
		if (k.failure && k.failure->loses_line)
			allowed.insert({"/dev/da0 /dev/da2 /dev/da3", "/dev/da0 /dev/da1 /dev/da3",
			    "/dev/da0 /dev/da1 /dev/da2"});
		EXPECT_EQ(allowed.count(listing(k.h())), 1u) << listing(k.h());
		for (int i = 1; i <= 3; i++)
			if (qelmc_dev_t *d = k.dev("/dev/da" + std::to_string(i))) {
				EXPECT_EQ(d->volid, std::string(size_t(80 * i), 'L'));
			}
	};
	return row;
}

// ---- Connecting ----

// A connect that fails leaves the handle as it found it, so that the next
// one starts afresh.
Row connect_row()
{
	Row row;
	row.name = "connect";
	row.prepare = [](Case &k) {
		k.daemon = std::make_unique<Listener>();
		k.daemon->daemon.send(lines(greeting_lines()) + "=\n");
		k.daemon->daemon.start();
		qelmc_free_handle(k.c.h);
		k.c.h = qelmc_alloc_handle();
	};
	row.run = [](Case &k) { return connect_at(k.h(), k.daemon->path.c_str()); };
	row.chains = {
		{"read_event(): malloc()"},
		{"read_event(): realloc()"},
		{"parse_event(): parse_event(): realloc()"},
		{"parse_event(): add_device(): calloc()"},
		{"parse_event(): add_device(): realloc()"},
		{"parse_event(): add_device(): malloc()"},
	};
	row.after_failure = [](Case &k) {
		EXPECT_EQ(k.h()->ndevs, 0u);
		EXPECT_EQ(k.h()->sock, -1);
		EXPECT_EQ(k.h()->in_len, 0u);
		EXPECT_FALSE(block_of(k.h())->owns_sock);
	};
	row.check = [](Case &k) {
		std::string all;
		for (const std::string &line : greeting_lines())
			all += (all.empty() ? "" : " ") + path_of(line);
		EXPECT_EQ(listing(k.h()), all);
		EXPECT_STREQ(k.dev("/dev/cd0")->volid, "Audio CD");
	};
	return row;
}

// ---- Reconnecting ----

// The lost connection's devices, and the new greeting: one gone, one moved,
// one faster, one with another medium, one unchanged, and enough new ones,
// with long lines, that every buffer and the staging list grow.
const std::string kLongLabel(150, 'L');
const std::vector<std::string> kBeforeRestart = {
	"+:dev=" + kDisk + ":volid=" + kLongLabel + ":mntpt=/media/old",
	"+:dev=/dev/da0",
	"+:dev=/dev/cd0:type=DVD:volid=FILM:speed=4",
	"+:dev=/dev/cd1:type=AUDIOCD:volid=CDDA",
	"+:dev=/dev/cd2:type=DVD:volid=A",
};

std::vector<std::string> after_restart()
{
	std::vector<std::string> out = {
		"+:dev=/dev/cd1:type=AUDIOCD",
		"+:dev=/dev/cd2:type=DVD:volid=B",
		"+:dev=/dev/cd0:type=DVD:volid=FILM:speed=8",
		"+:dev=" + kDisk + ":volid=" + kLongLabel + ":mntpt=/media/" + kLongLabel,
	};
	for (int i = 1; i <= 16; i++)
		out.push_back("+:dev=/dev/new" + std::to_string(i) + ":volid=" +
		    std::string(size_t(20 * i), 'N'));
	return out;
}

// The events in the order they come, as "type path".
std::vector<std::string> restart_events()
{
	std::vector<std::string> out = {"- /dev/da0", "- /dev/cd2", "U " + kDisk, "M " + kDisk,
	    "V /dev/cd0", "+ /dev/cd2"};
	for (int i = 1; i <= 16; i++)
		out.push_back("+ /dev/new" + std::to_string(i));
	out.push_back("S (none)");
	return out;
}

Row reconnect_row()
{
	Row row;
	row.name = "reconnect";
	row.greeting = kBeforeRestart;
	// A command is pending when the daemon goes away; the new one says an
	// event after its greeting.
	row.prepare = [](Case &k) {
		k.daemon = std::make_unique<Listener>();
		k.daemon->daemon.send(lines(after_restart()) + "=\nS:code=7\n");
		k.daemon->daemon.start();
		ASSERT_EQ(qelmc_size_async(k.h(), k.dev(kDisk), complete), 0);
		k.c.peer.hang_up();
		ASSERT_EQ(k.fetch(), -1);
		ASSERT_EQ(k.h()->errcode, unsigned(QELMC_ERR_LOST_CONNECTION));
	};
	row.run = [](Case &k) { return reconnect_at(k.h(), k.daemon->path.c_str()); };
	row.chains = {
		{"make_events(): calloc()"},
		{"read_event(): malloc()"},
		{"read_event(): realloc()"},
		{"parse_event(): parse_event(): realloc()"},
		{"parse_event(): make_events(): realloc()"},
		{"make_events(): realloc()"},
	};
	// The command failed once, and the handle is as it was: the same
	// socket, records and nothing to fetch.
	row.after_failure = [](Case &k) {
		EXPECT_EQ(completions, (std::vector<Completion>{{-1, k.dev(kDisk)}}));
		EXPECT_EQ(k.h()->ncmds, 0u);
		EXPECT_EQ(listing(k.h()), kDisk + " /dev/da0 /dev/cd0 /dev/cd1 /dev/cd2");
		EXPECT_STREQ(k.dev(kDisk)->mntpt, "/media/old");
		EXPECT_FALSE(qelmc_pending(k.h()));
		EXPECT_FALSE(block_of(k.h())->owns_sock);
	};
	row.check = [](Case &k) {
		EXPECT_EQ(completions, (std::vector<Completion>{{-1, k.dev(kDisk)}}));
		qelmc_dev_t *disk = k.dev(kDisk);
		std::vector<std::string> seen;
		for (const qelmc_event_t &ev : drain(k))
			seen.push_back(std::string(1, char(ev.type)) + " " +
			    (ev.devinfo ? ev.devinfo->dev : "(none)"));
		EXPECT_EQ(seen, restart_events());
		EXPECT_EQ(k.dev(kDisk), disk);
		EXPECT_EQ(disk->mntpt, "/media/" + kLongLabel);
		EXPECT_EQ(k.dev("/dev/cd0")->speed, 8);
		EXPECT_STREQ(k.dev("/dev/new16")->volid, std::string(320, 'N').c_str());
	};
	return row;
}

// ---- Releasing ----

Row free_dev_row()
{
	Row row;
	row.name = "free_dev";
	row.greeting = {"+:dev=/dev/da0", "+:dev=/dev/da1", "+:dev=/dev/da2"};
	row.prepare = [](Case &k) {
		k.c.peer.say("-:dev=/dev/da1\n");
		ASSERT_EQ(k.fetch(), 1);
	};
	row.run = [](Case &k) {
		qelmc_free_dev(k.h(), k.dev("/dev/da1"));
		return 0;
	};
	row.check = [](Case &k) {
		EXPECT_EQ(listing(k.h()), "/dev/da0 /dev/da2");
		EXPECT_EQ(k.dev("/dev/da1"), nullptr);
	};
	return row;
}

// A handle that owns something of every kind: records, queued lines, a
// pending command, and all three buffers.
Row free_handle_row()
{
	Row row;
	row.name = "free_handle";
	row.greeting = {"+:dev=/dev/da0:volid=x:mntpt=/m:fs=ufs", "+:dev=/dev/da1"};
	row.prepare = [](Case &k) {
		k.c.peer.say("-:dev=/dev/da1\nS\nS\n");
		ASSERT_EQ(k.fetch(), 1);
		ASSERT_EQ(qelmc_size_async(k.h(), k.dev("/dev/da0"), complete), 0);
	};
	row.run = [](Case &k) {
		qelmc_free_handle(k.c.h);
		k.c.h = nullptr;
		return 0;
	};
	row.check = [](Case &) {};
	return row;
}

std::vector<Row> rows()
{
	std::vector<Row> out = {greeting_row()};
	std::vector<Command> cmds = commands();
	for (const Command &cmd : cmds)
		out.push_back(command_row(cmd));
	out.push_back(mount_behind_full_queue(cmds[0]));
	for (const Command &cmd : cmds) {
		out.push_back(async_row(cmd));
		out.push_back(reply_row(cmd));
	}
	for (const EventLine &e : event_lines())
		out.push_back(event_row(e));
	out.push_back(several_lines_row());
	out.push_back(connect_row());
	out.push_back(reconnect_row());
	out.push_back(free_dev_row());
	out.push_back(free_handle_row());
	return out;
}

// The row's chain that the report names, or null.
const Chain *reported(const Row &row, qelmc_t *h, int rc)
{
	EXPECT_EQ(rc, -1);
	EXPECT_EQ(h->errcode, kOutOfMemory);
	std::string message = h->errmsg;
	for (const Chain &chain : row.chains)
		if (message == "Error: " + chain.calls + ": " + kNoMemory)
			return &chain;
	ADD_FAILURE() << "unexpected report: " << message;
	return nullptr;
}

class AllocSweepTest : public ::testing::TestWithParam<Row> {};

TEST_P(AllocSweepTest, EveryFailureIsReportedAndTheHandleStaysUsable)
{
	const Row &row = GetParam();
	std::set<std::string> met;
	constexpr int kMost = 1000;  // no operation here allocates nearly as often
	int n = 1;
	for (; n <= kMost; n++) {
		SCOPED_TRACE("allocation " + std::to_string(n));
		Case k(row);
		if (HasFatalFailure())
			return;
		int rc;
		bool struck;
		{
			AllocFailureScope fail(Alloc::any, n);
			rc = row.run(k);
			struck = !alloc_failure_armed();
		}
		if (!struck) {
			EXPECT_EQ(rc, row.result);
			if (k.h())
				expect_consistent(k.h());
			row.check(k);
			break;
		}
		k.failure = reported(row, k.h(), rc);
		if (k.failure)
			met.insert(k.failure->calls);
		expect_consistent(k.h());
		if (row.after_failure)
			row.after_failure(k);
		EXPECT_EQ(row.run(k), row.result) << "repeated: " << qelmc_errstr(k.h());
		expect_consistent(k.h());
		row.check(k);
		if (HasFailure())
			return;  // one n tells; the others would repeat it
	}
	EXPECT_LE(n, kMost);
	std::set<std::string> listed;
	for (const Chain &chain : row.chains)
		listed.insert(chain.calls);
	EXPECT_EQ(met, listed) << "failures met differ from the row's";
}

TEST_F(AllocSweepTest, HandleAllocationOutOfMemoryGivesNull)
{
	AllocFailureScope fail(Alloc::any);
	EXPECT_EQ(qelmc_alloc_handle(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(, AllocSweepTest, ::testing::ValuesIn(rows()),
    [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

}  // namespace
