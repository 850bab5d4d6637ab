// The device list: adding records from "+" lines, look-ups, iteration and
// deletion of records the daemon reported removed.
#include <err.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "qelmc_internal.h"

namespace {

// One counter for the whole process, so ids are never reused across handles.
// Handles may be used by different threads at the same time, so the counter
// is atomic: two threads that took the same number, or a late store that set
// the counter back, would give a handle ids out of order, and its records
// are found by id with a binary search over the list.
std::atomic<int32_t> next_device_id{1};

// The list's array grows by half again, so n additions copy O(n) pointers.
bool make_room_in_list(qelmc_t *h)
{
	handle_block *b = block_of(h);
	if (h->ndevs < b->devs_cap)
		return true;
	uint64_t cap = b->devs_cap < 16 ? 16 : b->devs_cap + b->devs_cap / 2;
	void *grown = realloc(h->devs, cap * sizeof *h->devs);
	if (!grown)
		return false;
	h->devs = static_cast<qelmc_dev_t **>(grown);
	b->devs_cap = cap;
	return true;
}

// The position of the record in the list, found by its id: ids grow in
// arrival order, which is the list's order.
uint64_t position_of(qelmc_t *h, int32_t id)
{
	uint64_t lo = 0, hi = h->ndevs;
	while (lo < hi) {
		uint64_t mid = lo + (hi - lo) / 2;
		if (h->devs[mid]->id < id)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

// The record with its texts copied from the parsed line, or null with the
// failed call reported.
qelmc_dev_t *new_record(qelmc_t *h, const device_traits &traits)
{
	qelmc_dev_t *d = make_record(h, {h->ev.dev, traits.volid, h->ev.fs, h->ev.mntpt});
	if (!d)
		set_error(h, kErrSystem, false, "malloc()");
	return d;
}

}  // namespace

device_traits traits_of_line(const qelmc_t *h)
{
	device_traits t{h->ev.devtype, h->ev.cmds, h->ev.volid};
	// Discs get a fixed or default label and the disc bit; everything else
	// without a label is labelled with its device path.
	const char *disc_label = nullptr;
	switch (t.type) {
	case QELMC_TYPE_AUDIOCD:
		t.volid = nullptr;  // whatever the line said
		disc_label = "Audio CD";
		break;
	case QELMC_TYPE_DVD:
		disc_label = "DVD";
		break;
	case QELMC_TYPE_VCD:
		disc_label = "VCD";
		break;
	case QELMC_TYPE_SVCD:
		disc_label = "SVCD";
		break;
	}
	if (disc_label)
		t.cmds |= QELMC_CMD_DISC;
	if (!t.volid)
		t.volid = disc_label ? disc_label : h->ev.dev;
	if (t.cmds & QELMC_CMD_MOUNT)
		t.cmds |= QELMC_CMD_MOUNTABLE;
	return t;
}

qelmc_dev_t *find_device(qelmc_t *h, const char *path)
{
	if (!path)
		return nullptr;
	return path_index_find(&block_of(h)->paths, path);
}

qelmc_dev_t *find_device_by_id(qelmc_t *h, int32_t id)
{
	uint64_t i = position_of(h, id);
	return i < h->ndevs && h->devs[i]->id == id ? h->devs[i] : nullptr;
}

int add_device(qelmc_t *h)
{
	path_index *paths = &block_of(h)->paths;
	if (!path_index_reserve(paths)) {
		set_error(h, kErrSystem, false, "calloc()");
		set_error(h, 0, true, "add_device()");
		return -1;
	}
	uint32_t hash = hash_path(h->ev.dev);
	uint64_t slot = path_index_lookup_hashed(paths, h->ev.dev, hash);
	qelmc_dev_t *same_path = path_index_at(paths, slot);
	if (same_path && !same_path->removed) {
		set_error(h, 0, true, "add_device()");
		return -1;
	}
	if (!make_room_in_list(h)) {
		set_error(h, kErrSystem, false, "realloc()");
		set_error(h, 0, true, "add_device()");
		return -1;
	}

	device_traits traits = traits_of_line(h);
	qelmc_dev_t *d = new_record(h, traits);
	if (!d) {
		set_error(h, 0, true, "add_device()");
		return -1;
	}
	d->mounted = d->mntpt != nullptr;
	d->type = traits.type;
	d->cmds = traits.cmds;
	d->speed = h->ev.speed;
	d->id = next_device_id.fetch_add(1, std::memory_order_relaxed);
	path_index_insert(paths, slot, d, hash);
	h->devs[h->ndevs++] = d;
	block_of(h)->live++;
	return 1;
}

qelmc_dev_t *qelmc_dev_from_name(qelmc_t *h, const char *name)
{
	return find_device(h, name);
}

qelmc_dev_t *qelmc_dev_from_id(qelmc_t *h, int id)
{
	return find_device_by_id(h, id);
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
	uint64_t i = position_of(h, dev->id);
	if (i >= h->ndevs || h->devs[i] != dev)
		return;
	path_index_remove(&block_of(h)->paths, h, dev);
	free_device_record(dev);
	memmove(h->devs + i, h->devs + i + 1, (h->ndevs - i - 1) * sizeof *h->devs);
	h->ndevs--;
}

void free_device_list(qelmc_t *h)
{
	for (uint64_t i = 0; i < h->ndevs; i++)
		free_device_record(h->devs[i]);
	free(h->devs);
	h->devs = nullptr;
	h->ndevs = 0;
	block_of(h)->devs_cap = 0;
	block_of(h)->live = 0;
	release_filling_slab(h);
	path_index_free(&block_of(h)->paths);
}
