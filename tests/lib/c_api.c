/* The public header compiled as C: the records and operations a C caller
 * sees. */
#include <stddef.h>
#include <string.h>

#include "qelmc.h"

static void ignore_reply(int code, qelmc_dev_t *devinfo)
{
	(void)code;
	(void)devinfo;
}

/* 0 when a fresh handle behaves as C code expects. */
int c_api_fresh_handle(void)
{
	qelmc_t *h = qelmc_alloc_handle();
	qelmc_event_t ev;
	const char *msg = NULL;
	int32_t pos = 0;
	int bad = 0;

	if (h == NULL)
		return 1;
	bad |= qelmc_get_err(h, &msg) != 0 || msg != NULL;
	bad |= qelmc_next_dev(h, &pos, true) != NULL;
	bad |= qelmc_dev_from_name(h, "/dev/da0") != NULL;
	bad |= strcmp(qelmc_errcode_to_str(258), "Permission denied") != 0;
	/* No device: refused before anything is written. */
	bad |= qelmc_mount_async(h, NULL, ignore_reply) != -1;
	bad |= qelmc_get_err(h, &msg) != QELMC_ERR_INVALID_DEVICE;
	bad |= strcmp(msg, "Error: Invalid device") != 0;
	bad |= sizeof h->errmsg != QELMC_ERRMSGSZ;
	(void)ev;
	qelmc_free_handle(h);
	return bad;
}
