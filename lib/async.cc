// Asynchronous commands: a fixed queue of up to 32 commands with one of
// them outstanding at the daemon, and the dispatch of its replies.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qelmc_internal.h"

namespace {

// The command bit of a format: each word is compared from the format's first
// character, so "unmount %s\n" is not taken for a mount.
int32_t command_bit(const char *fmt)
{
	std::string_view f(fmt);
	for (const CommandWord &c : kCommandWords)
		if (begins_with(f, c.word))
			return c.bit;
	return 0;
}

// Applies an "O" reply to the head's device record.
int apply_success(qelmc_t *h, const qelmc_cmd_t &head)
{
	qelmc_dev_t *d = head.devinfo;
	if (!d)
		return 0;
	switch (head.code) {
	case QELMC_CMD_SIZE:
		store_sizes(h, d);
		return 0;
	case QELMC_CMD_UNMOUNT:
		d->mounted = false;
		return 0;
	case QELMC_CMD_MOUNT:
		return store_mount_point(h, d);
	default:
		return 0;
	}
}

void remove_head(qelmc_t *h)
{
	free(h->cmdq[0].cmd);
	for (uint64_t i = 1; i < h->ncmds; i++)
		h->cmdq[i - 1] = h->cmdq[i];
	h->ncmds--;
	h->cmdq[h->ncmds] = qelmc_cmd_t{};
}

}  // namespace

int dispatch_reply(qelmc_t *h)
{
	if (h->ncmds == 0)
		return 0;
	const qelmc_cmd_t head = h->cmdq[0];
	if (h->ev.type == 'O' && apply_success(h, head) < 0)
		return -1;
	// The callback may queue further commands behind the head.
	if (head.callback)
		head.callback(reply_code(h), head.devinfo);
	remove_head(h);
	if (h->ncmds > 0 && send_string(h, h->cmdq[0].cmd) < 0) {
		set_error(h, 0, true, "send_string()");
		return -1;
	}
	return 0;
}

int qelmc_send_async(qelmc_t *h, qelmc_dev_t *devinfo, qelmc_callback_t cb,
    const char *fmt, ...)
{
	h->errcode = 0;
	// No reply could ever come: nothing is queued.
	if (link_of(h) != link_state::up) {
		report_not_connected(h);
		return -1;
	}
	if (h->ncmds >= QELMC_MAXCMDQSZ) {
		set_error(h, QELMC_ERR_CMDQ_BUSY, false, "Command queue busy");
		return -1;
	}
	va_list ap;
	va_start(ap, fmt);
	int rc = format_command(h, fmt, ap);
	va_end(ap);
	if (rc < 0)
		return -1;
	char *text = strdup(h->sendbuf);
	if (!text) {
		set_error(h, kErrSystem, false, "strdup()");
		return -1;
	}
	h->cmdq[h->ncmds++] = qelmc_cmd_t{command_bit(fmt), text, devinfo, cb};
	if (h->ncmds == 1 && send_string(h, text) < 0) {
		set_error(h, 0, true, "send_string()");
		return -1;
	}
	return 0;
}

int qelmc_mount_async(qelmc_t *h, qelmc_dev_t *dev, qelmc_callback_t cb)
{
	qelmc_dev_t *d = checked_device(h, dev);
	return d ? qelmc_send_async(h, d, cb, "mount %s\n", d->dev) : -1;
}

int qelmc_unmount_async(qelmc_t *h, qelmc_dev_t *dev, bool force,
    qelmc_callback_t cb)
{
	qelmc_dev_t *d = checked_device(h, dev);
	if (!d)
		return -1;
	return force ? qelmc_send_async(h, d, cb, "unmount -f %s\n", d->dev)
		     : qelmc_send_async(h, d, cb, "unmount %s\n", d->dev);
}

int qelmc_eject_async(qelmc_t *h, qelmc_dev_t *dev, bool force,
    qelmc_callback_t cb)
{
	qelmc_dev_t *d = checked_device(h, dev);
	if (!d)
		return -1;
	return force ? qelmc_send_async(h, d, cb, "eject -f %s\n", d->dev)
		     : qelmc_send_async(h, d, cb, "eject %s\n", d->dev);
}

int qelmc_set_speed_async(qelmc_t *h, qelmc_dev_t *dev, int speed,
    qelmc_callback_t cb)
{
	qelmc_dev_t *d = checked_device(h, dev);
	return d ? qelmc_send_async(h, d, cb, "speed %s %d\n", d->dev, speed) : -1;
}

int qelmc_size_async(qelmc_t *h, qelmc_dev_t *dev, qelmc_callback_t cb)
{
	qelmc_dev_t *d = checked_device(h, dev);
	return d ? qelmc_send_async(h, d, cb, "size %s\n", d->dev) : -1;
}

int qelmc_mdattach_async(qelmc_t *h, const char *image, qelmc_callback_t cb)
{
	if (!image_path_ok(h, image))
		return -1;
	return qelmc_send_async(h, nullptr, cb, "mdattach \"%s\"\n", image);
}
