// The connection handle: allocation, release and the socket accessor.
#include <cstdlib>

#include "qelmc_internal.h"

qelmc_t *qelmc_alloc_handle(void)
{
	return static_cast<qelmc_t *>(calloc(1, sizeof(qelmc_t)));
}

void qelmc_free_handle(qelmc_t *h)
{
	if (!h)
		return;
	for (uint64_t i = 0; i < h->ndevs; i++)
		free_device_record(h->devs[i]);
	free(h->devs);
	for (int32_t i = 0; i < h->evq_len; i++)
		free(h->evq[i]);
	for (uint64_t i = 0; i < h->ncmds; i++)
		free(h->cmdq[i].cmd);
	free(h->inbuf);
	free(h->parsebuf);
	free(h->sendbuf);
	free(h);
}

int qelmc_get_fd(qelmc_t *h)
{
	return h->sock;
}
