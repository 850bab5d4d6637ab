// Synchronous commands: send one command line and wait for its verdict,
// keeping every other line that arrives meanwhile for later.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qelmc_internal.h"

int format_command(qelmc_t *h, const char *fmt, va_list ap)
{
	if (h->sendbuf_cap == 0) {
		h->sendbuf = static_cast<char *>(malloc(kBufStep));
		if (!h->sendbuf) {
			set_error(h, kErrSystem, false, "malloc()");
			return -1;
		}
		h->sendbuf_cap = kBufStep;
	}
	for (;;) {
		va_list copy;
		va_copy(copy, ap);
		int n = vsnprintf(h->sendbuf, h->sendbuf_cap, fmt, copy);
		va_end(copy);
		if (n < 0) {
			set_error(h, kErrSystem, false, "vsnprintf()");
			return -1;
		}
		if (uint64_t(n) < h->sendbuf_cap)
			return 0;
		char *p = static_cast<char *>(realloc(h->sendbuf, h->sendbuf_cap + kBufStep));
		if (!p) {
			set_error(h, kErrSystem, false, "realloc()");
			return -1;
		}
		h->sendbuf = p;
		h->sendbuf_cap += kBufStep;
	}
}

qelmc_dev_t *checked_device(qelmc_t *h, qelmc_dev_t *dev)
{
	if (dev && !dev->removed) {
		qelmc_dev_t *d = find_device_by_id(h, dev->id);
		if (d && !d->removed)
			return d;
	}
	set_error(h, QELMC_ERR_INVALID_DEVICE, false, "Invalid device");
	return nullptr;
}

bool image_path_ok(qelmc_t *h, const char *image)
{
	// The path goes between double quotes on one line: a quote or a newline
	// in it would end the command early and inject whatever follows.
	if (image && !strpbrk(image, "\"\n"))
		return true;
	set_error(h, QELMC_ERR_INVALID_ARGUMENT, false,
	    "Invalid image path: it must not hold a double quote or a newline");
	return false;
}

int reply_code(const qelmc_t *h)
{
	// A refusal that names no code must not read as success.
	if (h->ev.type == 'E' && h->ev.code <= 0)
		return kCodeUnknownError;
	return h->ev.code;
}

int store_mount_point(qelmc_t *h, qelmc_dev_t *d)
{
	if (!h->ev.mntpt) {
		set_error(h, kCodeUnknownError, false, "mntpt == NULL");
		return -1;
	}
	d->mounted = true;
	if (!replace_mount_point(d, h->ev.mntpt)) {
		set_error(h, kErrSystem, false, "strdup()");
		return -1;
	}
	return 0;
}

void store_sizes(qelmc_t *h, qelmc_dev_t *d)
{
	d->mediasize = h->ev.mediasize;
	d->used = h->ev.used;
	d->free = h->ev.free;
}

namespace {

bool is_reply(char type) { return type == 'O' || type == 'E'; }

int verdict(const qelmc_t *h) { return h->ev.type == 'O' ? 0 : reply_code(h); }

// The queue is full: the lines that do not fit stay in the input buffer, in
// arrival order, for later fetches, and the reply is looked for behind them
// and cut out. Dropping a line would lose an event, and leaving the reply
// unread would hand it to the next command as its own.
int await_reply_behind_queue(qelmc_t *h)
{
	for (uint64_t held = 0;;) {
		int64_t len = read_line_behind(h, held);
		if (len < 0) {
			set_error(h, 0, true, "read_event()");
			return -1;
		}
		char *line = h->inbuf + held;
		if (is_reply(line_type(std::string_view(line, size_t(len))))) {
			line[len] = '\0';
			int rc = parse_event(h, line);
			cut_input(h, held, uint64_t(len) + 1);
			if (rc < 0) {
				set_error(h, 0, true, "parse_event()");
				return -1;
			}
			return verdict(h);
		}
		held += uint64_t(len) + 1;
	}
}

// Reads lines until the reply; the others go to the event queue unapplied.
int await_reply(qelmc_t *h)
{
	for (;;) {
		if (!queue_has_room(h))
			return await_reply_behind_queue(h);
		char *line = read_event(h, true);
		if (!line) {
			if (h->errcode == 0)
				continue;  // part of a line, or a signal: keep waiting
			set_error(h, 0, true, "read_event()");
			return -1;
		}
		if (parse_event(h, line) < 0) {
			set_error(h, 0, true, "parse_event()");
			return -1;
		}
		if (is_reply(h->ev.type))
			return verdict(h);
		if (push_event(h, line) < 0) {
			set_error(h, 0, true, "push_event()");
			return -1;
		}
	}
}

}  // namespace

int qelmc_send(qelmc_t *h, const char *fmt, ...)
{
	h->errcode = 0;
	if (link_of(h) != link_state::up) {
		report_not_connected(h);
		return -1;
	}
	if (h->ncmds > 0) {
		set_error(h, QELMC_ERR_CMD_IN_PROGRESS, false,
		    "qelmc_send(): Command already in progress");
		return -1;
	}
	va_list ap;
	va_start(ap, fmt);
	int rc = format_command(h, fmt, ap);
	va_end(ap);
	if (rc < 0)
		return -1;
	if (send_string(h, h->sendbuf) < 0) {
		set_error(h, 0, true, "send_string()");
		return -1;
	}
	return await_reply(h);
}

int qelmc_mount(qelmc_t *h, qelmc_dev_t *dev)
{
	qelmc_dev_t *d = checked_device(h, dev);
	if (!d)
		return -1;
	int rc = qelmc_send(h, "mount %s\n", d->dev);
	if (rc != 0)
		return rc;
	return store_mount_point(h, d);
}

int qelmc_unmount(qelmc_t *h, qelmc_dev_t *dev, bool force)
{
	qelmc_dev_t *d = checked_device(h, dev);
	if (!d)
		return -1;
	int rc = force ? qelmc_send(h, "unmount -f %s\n", d->dev)
		       : qelmc_send(h, "unmount %s\n", d->dev);
	if (rc == 0)
		d->mounted = false;
	return rc;
}

int qelmc_eject(qelmc_t *h, qelmc_dev_t *dev, bool force)
{
	qelmc_dev_t *d = checked_device(h, dev);
	if (!d)
		return -1;
	return force ? qelmc_send(h, "eject -f %s\n", d->dev)
		     : qelmc_send(h, "eject %s\n", d->dev);
}

int qelmc_size(qelmc_t *h, qelmc_dev_t *dev)
{
	qelmc_dev_t *d = checked_device(h, dev);
	if (!d)
		return -1;
	int rc = qelmc_send(h, "size %s\n", d->dev);
	if (rc == 0)
		store_sizes(h, d);
	return rc;
}

int qelmc_set_speed(qelmc_t *h, qelmc_dev_t *dev, int speed)
{
	qelmc_dev_t *d = checked_device(h, dev);
	if (!d)
		return -1;
	return qelmc_send(h, "speed %s %d\n", d->dev, speed);
}

int qelmc_mdattach(qelmc_t *h, const char *image)
{
	if (!image_path_ok(h, image))
		return -1;
	return qelmc_send(h, "mdattach \"%s\"\n", image);
}

int qelmc_disconnect(qelmc_t *h)
{
	(void)qelmc_send(h, "quit\n");
	handle_block *b = block_of(h);
	if (b->link != link_state::none)
		b->link = link_state::closed;
	// A descriptor the handle did not open is not the handle's to close.
	if (!b->owns_sock)
		return 0;
	b->owns_sock = false;
	return close(h->sock);
}
