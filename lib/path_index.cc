// The index of the device list by path: a hash table with open addressing
// and linear probing, one slot per path, pointing to the newest record of
// that path; older records of the same path hang behind it in a chain.
#include <cstdlib>
#include <cstring>

#include "qelmc_internal.h"

namespace {

uint64_t hash_path(const char *path)
{
	uint64_t hash = 14695981039346656037ull;  // FNV-1a
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; p++) {
		hash ^= *p;
		hash *= 1099511628211ull;
	}
	return hash;
}

// The slot that holds the path, or the empty slot where it would go.
uint64_t slot_of(const path_index *ix, const char *path)
{
	uint64_t mask = ix->cap - 1;
	uint64_t i = hash_path(path) & mask;
	while (ix->slots[i] && strcmp(ix->slots[i]->dev.dev, path) != 0)
		i = (i + 1) & mask;
	return i;
}

void place(path_index *ix, device_node *node)
{
	ix->slots[slot_of(ix, node->dev.dev)] = node;
}

// Keeps the table at most half full, so probes stay short.
bool make_room(path_index *ix)
{
	if (2 * (ix->used + 1) <= ix->cap)
		return true;
	uint64_t cap = ix->cap ? 2 * ix->cap : 16;
	auto **slots = static_cast<device_node **>(calloc(cap, sizeof(device_node *)));
	if (!slots)
		return false;
	path_index grown{slots, cap, ix->used};
	for (uint64_t i = 0; i < ix->cap; i++)
		if (ix->slots[i])
			place(&grown, ix->slots[i]);
	free(ix->slots);
	*ix = grown;
	return true;
}

// Empties slot i and moves later entries of its probe run back, so that
// every entry stays reachable from its home slot.
void vacate(path_index *ix, uint64_t i)
{
	uint64_t mask = ix->cap - 1;
	ix->slots[i] = nullptr;
	ix->used--;
	for (uint64_t j = (i + 1) & mask; ix->slots[j]; j = (j + 1) & mask) {
		device_node *moving = ix->slots[j];
		ix->slots[j] = nullptr;
		place(ix, moving);
	}
}

}  // namespace

device_node *path_index_find(const path_index *ix, const char *path)
{
	if (ix->cap == 0)
		return nullptr;
	return ix->slots[slot_of(ix, path)];
}

bool path_index_add(path_index *ix, device_node *node)
{
	device_node *newest = path_index_find(ix, node->dev.dev);
	if (newest) {
		node->older = newest;
		newest->newer = node;
		place(ix, node);
		return true;
	}
	if (!make_room(ix))
		return false;
	place(ix, node);
	ix->used++;
	return true;
}

void path_index_remove(path_index *ix, device_node *node)
{
	if (node->older)
		node->older->newer = node->newer;
	if (node->newer) {
		node->newer->older = node->older;
		return;
	}
	uint64_t i = slot_of(ix, node->dev.dev);
	if (node->older)
		ix->slots[i] = node->older;
	else
		vacate(ix, i);
}

void path_index_free(path_index *ix)
{
	free(ix->slots);
	*ix = {};
}
