// Where the device records live. A record and its texts are one block, and
// the blocks are cut from slabs of a few kilobytes, so a long device list
// costs one allocation per slab rather than several per device. A slab
// counts its holders: the records cut from it, and the handle while it
// cuts new records from it. The last holder to let go frees it, so a
// session of devices that come and go keeps no more slabs than it keeps
// records, and one more.
#include <cstdlib>
#include <cstring>

#include "qelmc_internal.h"

struct record_slab {
	uint64_t holders;
	size_t used;  // bytes cut from the room behind the header
	size_t room;
};

namespace {

// What the library keeps behind the public record, which is the start of
// a record_block; the texts follow it.
struct record_block {
	qelmc_dev_t dev;
	record_slab *slab;
	// The mount point was copied apart, by a mount after the record was
	// made, and is freed on its own.
	bool own_mntpt;
};

// Every block starts where a record may, so sizes are rounded up to it.
constexpr size_t kAlign = alignof(record_block);
static_assert(sizeof(record_slab) % kAlign == 0);

size_t aligned(size_t size)
{
	return (size + kAlign - 1) / kAlign * kAlign;
}

record_block *block_of_record(qelmc_dev_t *d)
{
	return reinterpret_cast<record_block *>(d);
}

record_slab *new_slab(size_t room)
{
	auto *s = static_cast<record_slab *>(malloc(sizeof(record_slab) + room));
	if (s)
		*s = {0, 0, room};
	return s;
}

void let_go(record_slab *s)
{
	if (s && --s->holders == 0)
		free(s);
}

// A block of `size` bytes from the slab's free room, which holds it.
record_block *cut(record_slab *s, size_t size)
{
	auto *b = reinterpret_cast<record_block *>(reinterpret_cast<char *>(s + 1) + s->used);
	s->used += size;
	s->holders++;
	memset(b, 0, sizeof *b);
	b->slab = s;
	return b;
}

// A block of `size` bytes, or null when memory is short. A block larger
// than a slab's room gets a slab of its own, held by it alone.
record_block *new_block(handle_block *hb, size_t size)
{
	record_slab *s = hb->filling;
	// Held by the handle alone: its records are gone, and its room is free.
	if (s && s->holders == 1)
		s->used = 0;
	if (s && s->room - s->used >= size)
		return cut(s, size);
	if (size > kSlabRoom) {
		record_slab *own = new_slab(size);
		return own ? cut(own, size) : nullptr;
	}
	record_slab *fresh = new_slab(kSlabRoom);
	if (!fresh)
		return nullptr;
	let_go(hb->filling);
	fresh->holders = 1;
	hb->filling = fresh;
	return cut(fresh, size);
}

size_t text_size(const char *text)
{
	return text ? strlen(text) + 1 : 0;
}

// Copies the text to *at and moves *at past it; null stays null.
char *place_text(char **at, const char *text, size_t size)
{
	if (!text)
		return nullptr;
	char *copy = static_cast<char *>(memcpy(*at, text, size));
	*at += size;
	return copy;
}

}  // namespace

qelmc_dev_t *make_record(qelmc_t *h, const record_texts &t)
{
	size_t dev = text_size(t.dev), volid = text_size(t.volid);
	size_t fs = text_size(t.fs), mntpt = text_size(t.mntpt);
	record_block *b = new_block(block_of(h),
	    aligned(sizeof(record_block) + dev + volid + fs + mntpt));
	if (!b)
		return nullptr;
	qelmc_dev_t *d = &b->dev;
	char *at = reinterpret_cast<char *>(b + 1);
	d->dev = place_text(&at, t.dev, dev);
	d->volid = place_text(&at, t.volid, volid);
	d->fsname = place_text(&at, t.fs, fs);
	d->mntpt = place_text(&at, t.mntpt, mntpt);
	return d;
}

bool replace_mount_point(qelmc_dev_t *d, const char *mntpt)
{
	record_block *b = block_of_record(d);
	if (b->own_mntpt)
		free(d->mntpt);
	// The first mount point, if any, stays in the block, unused.
	d->mntpt = strdup(mntpt);
	b->own_mntpt = d->mntpt != nullptr;
	return d->mntpt != nullptr;
}

void free_device_record(qelmc_dev_t *d)
{
	record_block *b = block_of_record(d);
	if (b->own_mntpt)
		free(d->mntpt);
	let_go(b->slab);
}

void release_filling_slab(qelmc_t *h)
{
	let_go(block_of(h)->filling);
	block_of(h)->filling = nullptr;
}
