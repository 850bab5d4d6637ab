// Connecting again after the connection was lost. The new greeting is read
// apart from the handle and compared with its device list; what changed
// meanwhile becomes event lines that go out through the input buffer, ahead
// of what the new connection says next, as if the daemon had sent them.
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

// The same device: what the daemon said of it when it was added, as the
// records keep it, is the same. Mounting and speed may differ.
bool same_device(const qelmc_dev_t *was, const qelmc_dev_t *now)
{
	return was->type == now->type && was->cmds == now->cmds &&
	    same_text(was->volid, now->volid) && same_text(was->fsname, now->fsname);
}

qelmc_dev_t *live_record(qelmc_t *h, const char *path)
{
	qelmc_dev_t *d = find_device(h, path);
	return d && !d->removed ? d : nullptr;
}

// The new connection until it has proved itself: a handle of its own, on
// the stack, with its own buffers, parsed fields and device list.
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

// What the greeting is read with: the handle it is compared with, and the
// lines of the devices that the handle does not hold as they are now,
// kept whole in greeting order.
struct reading {
	qelmc_t *h;
	text_buffer additions;
};

bool keep_addition(void *ctx, qelmc_t *g, const char *line, const qelmc_dev_t *dev)
{
	auto *r = static_cast<reading *>(ctx);
	qelmc_dev_t *was = live_record(r->h, dev->dev);
	if (was && same_device(was, dev))
		return true;
	if (r->additions.append(line) && r->additions.append("\n"))
		return true;
	set_error(g, kErrSystem, false, "realloc()");
	set_error(g, 0, true, "make_events()");
	return false;
}

// The mount and speed events of a device that stayed.
bool add_changes(text_buffer &out, const qelmc_dev_t *was, const qelmc_dev_t *now)
{
	bool moved = was->mounted && now->mounted && !same_text(was->mntpt, now->mntpt);
	if (was->mounted && (!now->mounted || moved) && !add_event(out, "U", was->dev))
		return false;
	if (now->mounted && (!was->mounted || moved) &&
	    !add_event(out, "M", was->dev, "mntpt=", now->mntpt))
		return false;
	if (was->speed != now->speed) {
		char speed[8];
		snprintf(speed, sizeof speed, "%u", unsigned(now->speed));
		if (!add_event(out, "V", was->dev, "speed=", speed))
			return false;
	}
	return true;
}

// The events that bring the handle's list to the greeting's: "-" for each
// device gone or holding another medium, then the mount and speed events of
// those that stayed, both in list order, then the devices that are new, then
// whatever the new connection sent after its greeting.
bool make_events(qelmc_t *h, qelmc_t *g, text_buffer &additions, text_buffer &out)
{
	text_buffer changes;
	bool ok = true;
	for (uint64_t i = 0; ok && i < h->ndevs; i++) {
		const qelmc_dev_t *was = h->devs[i];
		if (was->removed)
			continue;
		const qelmc_dev_t *now = find_device(g, was->dev);
		ok = now && same_device(was, now) ? add_changes(changes, was, now)
						  : add_event(out, "-", was->dev);
	}
	std::string_view rest(g->inbuf + g->in_consumed, g->in_len - g->in_consumed);
	if (ok && out.append(std::string_view(changes.data(), changes.size())) &&
	    out.append(std::string_view(additions.data(), additions.size())) &&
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

}  // namespace

int reconnect_at(qelmc_t *h, const char *path)
{
	h->errcode = 0;
	if (refused(h))
		return -1;
	fail_pending_commands(h);
	h->errcode = 0;

	staging g;
	reading r{h};
	greeting_watch watch{keep_addition, &r};
	text_buffer events;
	g.fd = uconnect(g.h(), path);
	if (g.fd >= 0) {
		use_socket(g.h(), g.fd);
		if (read_device_list(g.h(), &watch) == 0 &&
		    make_events(h, g.h(), r.additions, events)) {
			handle_block *b = block_of(h);
			if (b->owns_sock)
				close(h->sock);
			h->sock = g.fd;
			g.fd = -1;
			b->owns_sock = true;
			b->link = link_state::up;
			replace_input(h, events);
			return 0;
		}
	}
	h->errcode = g.h()->errcode;
	memcpy(h->errmsg, g.h()->errmsg, sizeof h->errmsg);
	return -1;
}

int qelmc_reconnect(qelmc_t *h)
{
	return reconnect_at(h, QELMC_SOCKET_PATH);
}
