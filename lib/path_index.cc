// The index of the device list by path: a hash table with open addressing
// and linear probing, one slot per path, pointing to the newest record of
// that path. Beside each slot the low half of the path's hash lets a probe
// pass over other paths, and the table grow, without reading the records.
// No path hashes to 0, which marks an empty slot: a probe reads only the
// hashes, four bytes a slot, until it finds its own.
#include <cstdlib>
#include <cstring>

#include "qelmc_internal.h"

namespace {

// The slot that holds the path, or the empty slot where it would go.
uint64_t probe(const path_index *ix, const char *path, uint32_t hash)
{
	uint64_t mask = ix->cap - 1;
	uint64_t i = hash & mask;
	while (ix->hashes[i] != 0 &&
	    (ix->hashes[i] != hash || strcmp(ix->slots[i]->dev, path) != 0))
		i = (i + 1) & mask;
	return i;
}

// Puts an entry into a table that does not hold its path yet.
void place(path_index *ix, qelmc_dev_t *dev, uint32_t hash)
{
	uint64_t mask = ix->cap - 1;
	uint64_t i = hash & mask;
	while (ix->hashes[i] != 0)
		i = (i + 1) & mask;
	ix->slots[i] = dev;
	ix->hashes[i] = hash;
}

// Empties slot i and places the rest of its probe run again, so that every
// entry stays reachable from where its probe starts.
void vacate(path_index *ix, uint64_t i)
{
	uint64_t mask = ix->cap - 1;
	ix->slots[i] = nullptr;
	ix->hashes[i] = 0;
	ix->used--;
	for (uint64_t j = (i + 1) & mask; ix->hashes[j] != 0; j = (j + 1) & mask) {
		qelmc_dev_t *moving = ix->slots[j];
		uint32_t hash = ix->hashes[j];
		ix->slots[j] = nullptr;
		ix->hashes[j] = 0;
		place(ix, moving, hash);
	}
}

}  // namespace

uint32_t hash_path(const char *path)
{
	uint32_t hash = 2166136261u;  // FNV-1a
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; p++) {
		hash ^= *p;
		hash *= 16777619u;
	}
	return hash != 0 ? hash : 1;
}

bool path_index_reserve(path_index *ix)
{
	// At most three quarters full: the hashes keep the longer probes cheap.
	if (4 * (ix->used + 1) <= 3 * ix->cap)
		return true;
	uint64_t cap = ix->cap ? 2 * ix->cap : 16;
	// One block: the slots, then their hashes.
	void *block = calloc(cap, sizeof(qelmc_dev_t *) + sizeof(uint32_t));
	if (!block)
		return false;
	path_index grown{static_cast<qelmc_dev_t **>(block),
	    reinterpret_cast<uint32_t *>(static_cast<qelmc_dev_t **>(block) + cap), cap, ix->used};
	for (uint64_t i = 0; i < ix->cap; i++)
		if (ix->hashes[i] != 0)
			place(&grown, ix->slots[i], ix->hashes[i]);
	free(ix->slots);
	*ix = grown;
	return true;
}

uint64_t path_index_lookup(const path_index *ix, const char *path)
{
	return probe(ix, path, hash_path(path));
}

uint64_t path_index_lookup_hashed(const path_index *ix, const char *path, uint32_t hash)
{
	return probe(ix, path, hash);
}

qelmc_dev_t *path_index_find(const path_index *ix, const char *path)
{
	return ix->cap ? path_index_at(ix, path_index_lookup(ix, path)) : nullptr;
}

void path_index_insert(path_index *ix, uint64_t slot, qelmc_dev_t *dev, uint32_t hash)
{
	if (ix->hashes[slot] == 0) {
		ix->hashes[slot] = hash;
		ix->used++;
	}
	ix->slots[slot] = dev;
}

void path_index_remove(path_index *ix, qelmc_t *h, qelmc_dev_t *dev)
{
	uint64_t i = path_index_lookup(ix, dev->dev);
	if (ix->slots[i] != dev)
		return;  // a newer record of the path stays where it is
	// Older records of a path are rare, and deleting shifts the list anyway.
	for (uint64_t j = h->ndevs; j-- > 0;) {
		qelmc_dev_t *other = h->devs[j];
		if (other != dev && strcmp(other->dev, dev->dev) == 0) {
			ix->slots[i] = other;
			return;
		}
	}
	vacate(ix, i);
}

void path_index_free(path_index *ix)
{
	free(ix->slots);
	*ix = {};
}
