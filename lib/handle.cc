// The connection handle: allocation, release and the socket accessor.
#include <cstdlib>

#include "qelmc_internal.h"

qelmc_t *qelmc_alloc_handle(void)
{
	// The handle sits inside a zeroed handle_block, so every count starts at zero and every
	// pointer at null; block_of gets the block back from the handle.
	auto *b = static_cast<handle_block *>(calloc(1, sizeof(handle_block)));
	return b ? &b->h : nullptr;
}

void free_handle_contents(qelmc_t *h)
{
	free_device_list(h);
	// This frees every stored line, including ones already handed out, since only compact_queue
	// frees those otherwise.
	for (int32_t i = 0; i < h->evq_len; i++)
		free(h->evq[i]);
	for (uint64_t i = 0; i < h->ncmds; i++)
		free(h->cmdq[i].cmd);
	free(h->inbuf);
	free(h->parsebuf);
	free(h->sendbuf);
}

void qelmc_free_handle(qelmc_t *h)
{
	if (!h)
		return;
	free_handle_contents(h);
	// Freeing the block, not h, releases the single allocation made in qelmc_alloc_handle.
	free(block_of(h));
}

int qelmc_get_fd(qelmc_t *h)
{
	return h->sock;
}
