// The device list: adding records from "+" lines, look-ups, iteration and
// deletion of records the daemon reported removed.
#include <err.h>

#include <cstdlib>
#include <cstring>

#include "qelmc_internal.h"

namespace {

// One counter for the whole process, so ids are never reused across handles.
int32_t next_device_id = 1;

qelmc_dev_t *newest_with_path(qelmc_t *h, const char *path, bool live_only)
{
	for (uint64_t i = h->ndevs; i-- > 0;) {
		qelmc_dev_t *d = h->devs[i];
		if ((!live_only || !d->removed) && strcmp(d->dev, path) == 0)
			return d;
	}
	return nullptr;
}

bool copy_text(char **dst, const char *src)
{
	if (!src)
		return true;
	*dst = strdup(src);
	return *dst != nullptr;
}

// The record with its texts copied from the parsed line, or null with the
// failed call reported.
qelmc_dev_t *new_record(qelmc_t *h)
{
	auto *d = static_cast<qelmc_dev_t *>(malloc(sizeof(qelmc_dev_t)));
	if (!d) {
		set_error(h, kErrSystem, false, "malloc()");
		return nullptr;
	}
	memset(d, 0, sizeof *d);
	if (!copy_text(&d->dev, h->ev.dev) || !copy_text(&d->volid, h->ev.volid) ||
	    !copy_text(&d->mntpt, h->ev.mntpt) || !copy_text(&d->fsname, h->ev.fs)) {
		free_device_record(d);
		set_error(h, kErrSystem, false, "strdup()");
		return nullptr;
	}
	return d;
}

// Discs get a fixed or default label and the disc bit; everything else
// without a label is labelled with its device path.
bool label_device(qelmc_dev_t *d)
{
	const char *label = nullptr;
	bool replace = false;
	switch (d->type) {
	case QELMC_TYPE_AUDIOCD:
		label = "Audio CD";
		replace = true;
		break;
	case QELMC_TYPE_DVD:
		label = "DVD";
		break;
	case QELMC_TYPE_VCD:
		label = "VCD";
		break;
	case QELMC_TYPE_SVCD:
		label = "SVCD";
		break;
	default:
		return d->volid || copy_text(&d->volid, d->dev);
	}
	d->cmds |= QELMC_CMD_DISC;
	if (d->volid && !replace)
		return true;
	free(d->volid);
	d->volid = nullptr;
	return copy_text(&d->volid, label);
}

}  // namespace

void free_device_record(qelmc_dev_t *d)
{
	free(d->dev);
	free(d->volid);
	free(d->mntpt);
	free(d->fsname);
	free(d);
}

qelmc_dev_t *find_device(qelmc_t *h, const char *path)
{
	if (!path)
		return nullptr;
	qelmc_dev_t *d = newest_with_path(h, path, true);
	return d ? d : newest_with_path(h, path, false);
}

int add_device(qelmc_t *h)
{
	if (newest_with_path(h, h->ev.dev, true)) {
		set_error(h, 0, true, "add_device()");
		return -1;
	}
	void *grown = realloc(h->devs, (h->ndevs + 1) * sizeof *h->devs);
	if (!grown) {
		set_error(h, kErrSystem, false, "realloc()");
		set_error(h, 0, true, "add_device()");
		return -1;
	}
	h->devs = static_cast<qelmc_dev_t **>(grown);

	qelmc_dev_t *d = new_record(h);
	if (!d) {
		set_error(h, 0, true, "add_device()");
		return -1;
	}
	d->mounted = d->mntpt != nullptr;
	d->type = h->ev.devtype;
	d->cmds = h->ev.cmds;
	d->speed = h->ev.speed;
	if (!label_device(d)) {
		free_device_record(d);
		set_error(h, kErrSystem, false, "strdup()");
		set_error(h, 0, true, "add_device()");
		return -1;
	}
	if (h->ev.cmds & QELMC_CMD_MOUNT)
		d->cmds |= QELMC_CMD_MOUNTABLE;
	d->id = next_device_id++;
	h->devs[h->ndevs++] = d;
	return 1;
}

qelmc_dev_t *qelmc_dev_from_name(qelmc_t *h, const char *name)
{
	return find_device(h, name);
}

qelmc_dev_t *qelmc_dev_from_id(qelmc_t *h, int id)
{
	for (uint64_t i = h->ndevs; i-- > 0;)
		if (h->devs[i]->id == id)
			return h->devs[i];
	return nullptr;
}

qelmc_dev_t *qelmc_next_dev(qelmc_t *h, int32_t *pos, bool include_removed)
{
	if (*pos < 0)
		return nullptr;
	while (uint64_t(*pos) < h->ndevs) {
		qelmc_dev_t *d = h->devs[h->ndevs - 1 - uint64_t(*pos)];
		++*pos;
		if (include_removed || !d->removed)
			return d;
	}
	return nullptr;
}

int32_t qelmc_get_devlist(qelmc_t *h, qelmc_dev_t ***out)
{
	*out = h->devs;
	return int32_t(h->ndevs);
}

void qelmc_free_dev(qelmc_t *h, qelmc_dev_t *dev)
{
	if (dev && dev->removed)
		del_device(h, dev);
}

void del_device(qelmc_t *h, qelmc_dev_t *dev)
{
	for (uint64_t i = 0; i < h->ndevs; i++) {
		if (h->devs[i] != dev)
			continue;
		free_device_record(dev);
		for (uint64_t j = i + 1; j < h->ndevs; j++)
			h->devs[j - 1] = h->devs[j];
		h->ndevs--;
		return;
	}
}
