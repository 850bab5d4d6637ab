// Connecting again after the connection was lost. The new greeting is read
// apart from the handle and compared with its device list; what changed
// meanwhile becomes event lines that go out through the input buffer, ahead
// of what the new connection says next, as if the daemon had sent them.
#include <err.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qelmc_internal.h"

namespace {

// The code that the callback of a command gets when the connection was
// lost before its reply: no daemon sends it, and the handle's error says why.
constexpr int kNoReply = -1;

// A text that grows by doubling; freed unless released.
class text_buffer {
public:
	text_buffer() = default;
	~text_buffer() { free(data_); }
	text_buffer(const text_buffer &) = delete;
	text_buffer &operator=(const text_buffer &) = delete;

	bool append(std::string_view text)
	{
		if (text.empty())
			return true;
		if (text.size() > cap_ - len_ && !grow(text.size()))
			return false;
		memcpy(data_ + len_, text.data(), text.size());
		len_ += text.size();
		return true;
	}
	const char *data() const { return data_; }
	size_t size() const { return len_; }
	size_t capacity() const { return cap_; }
	char *release()
	{
		char *out = data_;
		data_ = nullptr;
		len_ = cap_ = 0;
		return out;
	}

private:
	bool grow(size_t more)
	{
		size_t cap = cap_ ? cap_ : kBufStep;
		while (cap - len_ < more)
			cap *= 2;
		void *p = realloc(data_, cap);
		if (!p)
			return false;
		data_ = static_cast<char *>(p);
		cap_ = cap;
		return true;
	}

	char *data_ = nullptr;
	size_t len_ = 0;
	size_t cap_ = 0;
};

// One event line: "T:dev=PATH", and ":KEY=VALUE" when a key is given. The
// texts come from the daemon's own lines, so they hold no ':' or newline.
bool add_event(text_buffer &out, std::string_view type, const char *dev,
    std::string_view key = {}, std::string_view value = {})
{
	return out.append(type) && out.append(":dev=") && out.append(dev) &&
	    (key.empty() || (out.append(":") && out.append(key) && out.append(value))) &&
	    out.append("\n");
}

bool same_text(const char *a, const char *b)
{
	return a == b || (a && b && strcmp(a, b) == 0);
}

// The new connection until it has proved itself: a handle of its own, on
// the stack, with its own buffers and parsed fields.
struct staging {
	handle_block b{};
	int fd = -1;
	qelmc_t *h() { return &b.h; }
	~staging()
	{
		free_handle_contents(&b.h);
		if (fd >= 0)
			close(fd);
	}
};

// What the greeting said of the device of a live record, kept beside the
// slot that the handle's path index has for the record's path.
enum : uint8_t { kUnseen, kSame, kOther };
struct told {
	uint64_t mntpt;  // 1 + its offset in the mount points; 0: not mounted
	uint8_t kind;
	uint8_t speed;
};

// The greeting against the handle's list. Only what is needed to tell the
// differences is kept: no record is made.
struct comparison {
	explicit comparison(qelmc_t *handle) : h(handle) {}
	~comparison() { free(slots); }
	comparison(const comparison &) = delete;
	comparison &operator=(const comparison &) = delete;

	qelmc_t *h;
	told *slots = nullptr;  // null while the index has no slot
	text_buffer mount_points;  // each ends in a NUL
	text_buffer additions;     // the lines of new devices, greeting order
	uint64_t unchanged = 0;    // live records the greeting leaves as they are
};

// The same device: the daemon says of it what its record holds, as a record
// made from the new line would hold it. Mounting and speed may differ.
bool same_device(const qelmc_dev_t *was, const device_traits &now, const char *fs)
{
	return was->type == now.type && was->cmds == now.cmds &&
	    strcmp(was->volid, now.volid) == 0 && same_text(was->fsname, fs);
}

bool note_device(comparison &c, qelmc_t *g, const char *line)
{
	if (c.slots) {
		const path_index *paths = &block_of(c.h)->paths;
		uint64_t slot = path_index_lookup(paths, g->ev.dev);
		const qelmc_dev_t *was = paths->slots[slot];
		told &t = c.slots[slot];
		// A second line for the same path goes on as a line, as it would
		// from the daemon.
		if (was && !was->removed && t.kind == kUnseen) {
			if (!same_device(was, traits_of_line(g), g->ev.fs)) {
				t.kind = kOther;
			} else {
				t.kind = kSame;
				t.speed = g->ev.speed;
				bool mounted = g->ev.mntpt != nullptr;
				if (was->speed == t.speed && was->mounted == mounted &&
				    (!mounted || same_text(was->mntpt, g->ev.mntpt)))
					c.unchanged++;
				if (!mounted)
					return true;
				t.mntpt = c.mount_points.size() + 1;
				return c.mount_points.append(g->ev.mntpt) &&
				    c.mount_points.append(std::string_view("", 1));
			}
		}
	}
	return c.additions.append(line) && c.additions.append("\n");
}

// Parses one line of the greeting and notes what it says of a device; the
// greeting's reader judges the other lines.
int compare_line(void *ctx, qelmc_t *g, const char *line)
{
	if (parse_event(g, line) < 0) {
		set_error(g, 0, true, "parse_event()");
		return -1;
	}
	if (g->ev.type == '\0') {
		warnx("Invalid event received.");
		return -1;
	}
	if (g->ev.type != '+')
		return 0;
	if (!g->ev.dev) {
		warnx("Ignoring a device without a name");
		return 0;
	}
	if (note_device(*static_cast<comparison *>(ctx), g, line))
		return 0;
	set_error(g, kErrSystem, false, "realloc()");
	set_error(g, 0, true, "make_events()");
	return -1;
}

// The mount and speed events of a device that stayed.
bool add_changes(text_buffer &out, const qelmc_dev_t *was, const told &now,
    const text_buffer &mount_points)
{
	const char *mntpt = now.mntpt ? mount_points.data() + now.mntpt - 1 : nullptr;
	bool moved = was->mounted && mntpt && !same_text(was->mntpt, mntpt);
	if (was->mounted && (!mntpt || moved) && !add_event(out, "U", was->dev))
		return false;
	if (mntpt && (!was->mounted || moved) && !add_event(out, "M", was->dev, "mntpt=", mntpt))
		return false;
	if (was->speed != now.speed) {
		char speed[8];
		snprintf(speed, sizeof speed, "%u", unsigned(now.speed));
		if (!add_event(out, "V", was->dev, "speed=", speed))
			return false;
	}
	return true;
}

// The events that bring the handle's list to the greeting's: "-" for each
// device gone or holding another medium, then the mount and speed events of
// those that stayed, both in list order, then the devices that are new, then
// whatever the new connection sent after its greeting.
bool make_events(comparison &c, qelmc_t *g, text_buffer &out)
{
	qelmc_t *h = c.h;
	const path_index *paths = &block_of(h)->paths;
	text_buffer changes;
	bool ok = true;
	// When the greeting left every live record as it is, no record needs
	// a look.
	uint64_t to_look_at = c.unchanged == block_of(h)->live ? 0 : h->ndevs;
	for (uint64_t i = 0; ok && i < to_look_at; i++) {
		const qelmc_dev_t *was = h->devs[i];
		if (was->removed)
			continue;
		// A live record is the newest of its path: the slot is its own.
		const told &now = c.slots[path_index_lookup(paths, was->dev)];
		ok = now.kind == kSame ? add_changes(changes, was, now, c.mount_points)
				       : add_event(out, "-", was->dev);
	}
	std::string_view rest(g->inbuf + g->in_consumed, g->in_len - g->in_consumed);
	if (ok && out.append(std::string_view(changes.data(), changes.size())) &&
	    out.append(std::string_view(c.additions.data(), c.additions.size())) &&
	    out.append(rest))
		return true;
	set_error(g, kErrSystem, false, "realloc()");
	set_error(g, 0, true, "make_events()");
	return false;
}

// The input buffer takes the events, as if the daemon had sent them; the
// lost connection's piece of a line, if any, goes.
void replace_input(qelmc_t *h, text_buffer &events)
{
	h->in_consumed = 0;
	if (events.size() <= h->in_cap) {
		if (events.size() > 0)
			memcpy(h->inbuf, events.data(), events.size());
		h->in_len = events.size();
		return;
	}
	free(h->inbuf);
	h->in_cap = events.capacity();
	h->in_len = events.size();
	h->inbuf = events.release();
}

// The handle takes the new connection, and closes the lost one's socket if
// it is its own.
void take_connection(qelmc_t *h, staging &g, text_buffer &events)
{
	handle_block *b = block_of(h);
	if (b->owns_sock)
		close(h->sock);
	h->sock = g.fd;
	g.fd = -1;
	b->owns_sock = true;
	b->link = link_state::up;
	replace_input(h, events);
}

// No reply can come for the commands the lost connection carried: each
// callback learns it once, and nothing is sent again.
void fail_pending_commands(qelmc_t *h)
{
	qelmc_cmd_t failed[QELMC_MAXCMDQSZ];
	uint64_t n = h->ncmds;
	memcpy(failed, h->cmdq, n * sizeof *failed);
	for (uint64_t i = 0; i < n; i++)
		h->cmdq[i] = qelmc_cmd_t{};
	h->ncmds = 0;
	for (uint64_t i = 0; i < n; i++) {
		// Set anew for each: a callback may have called the library.
		set_error(h, QELMC_ERR_LOST_CONNECTION, false, "Lost connection to DUZED");
		if (failed[i].callback)
			failed[i].callback(kNoReply, failed[i].devinfo);
		free(failed[i].cmd);
	}
}

// A call in the wrong state is the caller's mistake: trying again cannot
// mend it.
bool refused(qelmc_t *h)
{
	const char *why = nullptr;
	switch (link_of(h)) {
	case link_state::none:
		why = "Never connected; qelmc_connect connects";
		break;
	case link_state::up:
		why = "The connection is not lost";
		break;
	case link_state::closed:
		why = "The connection was closed by qelmc_disconnect";
		break;
	case link_state::lost:
		if (qelmc_pending(h))
			why = "Events are pending; fetch them first";
		break;
	}
	if (why)
		set_error(h, QELMC_ERR_INVALID_ARGUMENT, false, "qelmc_reconnect(): %s", why);
	return why != nullptr;
}

// The failure that the new connection met, on the handle as it was: a
// connect reports it so.
int fail_as_connect(qelmc_t *h, staging &g)
{
	h->errcode = g.h()->errcode;
	memcpy(h->errmsg, g.h()->errmsg, sizeof h->errmsg);
	return -1;
}

// Reads the greeting on the new connection in g and, when it holds, gives
// the handle the connection and the events.
int catch_up(qelmc_t *h, staging &g)
{
	comparison c(h);
	text_buffer events;
	uint64_t slots = block_of(h)->paths.cap;
	if (slots && !(c.slots = static_cast<told *>(calloc(slots, sizeof(told))))) {
		set_error(g.h(), kErrSystem, false, "calloc()");
		set_error(g.h(), 0, true, "make_events()");
	} else if (read_greeting(g.h(), compare_line, &c) == 0 &&
	    make_events(c, g.h(), events)) {
		take_connection(h, g, events);
		return 0;
	}
	return fail_as_connect(h, g);
}

// Refuses a call in the wrong state; otherwise fails the pending commands
// and returns true.
bool begin_reconnect(qelmc_t *h)
{
	h->errcode = 0;
	if (refused(h))
		return false;
	fail_pending_commands(h);
	h->errcode = 0;
	return true;
}

}  // namespace

int reconnect_at(qelmc_t *h, const char *path)
{
	if (!begin_reconnect(h))
		return -1;
	staging g;
	g.fd = uconnect(g.h(), path);
	if (g.fd < 0)
		return fail_as_connect(h, g);
	use_socket(g.h(), g.fd);
	return catch_up(h, g);
}

int reconnect_over(qelmc_t *h, int fd)
{
	staging g;
	g.fd = fd;
	if (!begin_reconnect(h))
		return -1;
	use_socket(g.h(), g.fd);
	return catch_up(h, g);
}

int qelmc_reconnect(qelmc_t *h)
{
	return reconnect_at(h, QELMC_SOCKET_PATH);
}
