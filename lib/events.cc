// Applying event lines to the device list, and the event queue that hands
// them to the caller one at a time, in arrival order.
#include <err.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qelmc_internal.h"

namespace {

// "M", "U" and "V" lines must name a device the list knows.
qelmc_dev_t *named_device(qelmc_t *h)
{
	if (!h->ev.dev) {
		warn_quoting("Unknown device %s", nullptr);
		return nullptr;
	}
	qelmc_dev_t *d = find_device(h, h->ev.dev);
	if (!d)
		warn_quoting("Unknown device %s", h->ev.dev);
	return d;
}

int mark_removed(qelmc_t *h)
{
	// A live record is the newest of its path.
	qelmc_dev_t *d = find_device(h, h->ev.dev);
	if (d && !d->removed) {
		d->removed = true;
		block_of(h)->live--;
	}
	return 1;
}

int apply_addition(qelmc_t *h)
{
	if (!h->ev.dev) {
		// Nothing could ever refer to a device without a name.
		warnx("Ignoring a device without a name");
		return 0;
	}
	return add_device(h);
}

}  // namespace

int process_event(qelmc_t *h, const char *line)
{
	if (parse_event(h, line) < 0) {
		set_error(h, 0, true, "parse_event()");
		return -1;
	}
	qelmc_dev_t *d = nullptr;
	char type = h->ev.type;
	if (type == 'M' || type == 'U' || type == 'V') {
		d = named_device(h);
		if (!d)
			return -1;
	}
	switch (type) {
	case '+':
		return apply_addition(h);
	case '-':
		return mark_removed(h);
	case 'M':
		return store_mount_point(h, d) < 0 ? -1 : 1;
	case 'U':
		d->mounted = false;
		return 1;
	case 'V':
		d->speed = h->ev.speed;
		return 1;
	case 'S':
		return 1;
	case '=':
		return 0;
	case 'O':
	case 'E':
		return h->ncmds == 0 ? 0 : dispatch_reply(h);
	default:
		warnx("Invalid event received.");
		return -1;
	}
}

namespace {

// Frees the lines already handed out and moves the waiting ones to the
// front, so a full queue takes new lines again as soon as one is handed out.
void compact_queue(qelmc_t *h)
{
	int32_t done = h->evq_next;
	for (int32_t i = 0; i < done; i++)
		free(h->evq[i]);
	for (int32_t i = done; i < h->evq_len; i++)
		h->evq[i - done] = h->evq[i];
	for (int32_t i = h->evq_len - done; i < h->evq_len; i++)
		h->evq[i] = nullptr;
	h->evq_len -= done;
	h->evq_next = 0;
}

// Stores every complete line that has arrived, while the queue has room;
// what does not fit stays buffered for later calls.
int drain_input(qelmc_t *h)
{
	while (queue_has_room(h)) {
		char *line = read_event(h, false);
		if (!line)
			return 0;
		if (push_event(h, line) < 0) {
			set_error(h, 0, true, "push_event()");
			return -1;
		}
	}
	return 0;
}

int hand_out(qelmc_t *h, qelmc_event_t *ev)
{
	const char *line = h->evq[h->evq_next++];
	int rc = process_event(h, line);
	if (rc != 1)
		return rc;
	ev->type = h->ev.type;
	ev->code = h->ev.code;
	if (h->ev.dev)
		ev->devinfo = find_device(h, h->ev.dev);
	return 1;
}

}  // namespace

bool queue_has_room(qelmc_t *h)
{
	if (h->evq_len == QELMC_MAXEQSZ)
		compact_queue(h);
	return h->evq_len < QELMC_MAXEQSZ;
}

int push_event(qelmc_t *h, const char *line)
{
	if (!queue_has_room(h)) {
		errno = 0;  // no system call failed: no errno text
		set_error(h, kErrSystem, false, "QELMC_MAXEQSZ exceeded.");
		return -1;
	}
	char *copy = strdup(line);
	if (!copy) {
		set_error(h, kErrSystem, false, "strdup()");
		return -1;
	}
	h->evq[h->evq_len++] = copy;
	return 0;
}

int qelmc_fetch_event(qelmc_t *h, qelmc_event_t *ev)
{
	h->errcode = 0;
	// Lines already queued go out first: reading the socket for every one
	// of them would cost a system call each that mostly finds nothing.
	if (h->evq_next == h->evq_len) {
		if (drain_input(h) < 0)
			return -1;
		// What arrived before the daemon closed the connection is still
		// handed out; the closed socket reports the loss again once the
		// queue is empty. Any other failure of the reader is reported at
		// once, as it may not happen again.
		bool lost = h->errcode & QELMC_ERR_LOST_CONNECTION;
		if (h->errcode && (!lost || h->evq_next == h->evq_len)) {
			set_error(h, 0, true, "read_event()");
			return -1;
		}
		h->errcode = 0;
	}
	if (h->evq_next < h->evq_len)
		return hand_out(h, ev);
	compact_queue(h);
	return 0;
}

bool qelmc_pending(qelmc_t *h)
{
	if (h->evq_next < h->evq_len)
		return true;
	// The line that the reader handed out last is still in front of the rest.
	return h->inbuf != nullptr &&
	    memchr(h->inbuf + h->in_consumed, '\n', h->in_len - h->in_consumed) != nullptr;
}
