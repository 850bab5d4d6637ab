/* A client of the installed library, built through pkg-config: lists the
 * daemon's devices, newest first, one "path label" line each. */
#include <stdio.h>

#include <qelmc.h>

int main(void)
{
	qelmc_t *h = qelmc_alloc_handle();
	qelmc_dev_t *dev;
	int32_t pos = 0;

	if (h == NULL) {
		fputs("list_devices: no memory for a handle\n", stderr);
		return 1;
	}
	if (qelmc_connect(h) != 0) {
		fprintf(stderr, "list_devices: %s\n", qelmc_errstr(h));
		return 1;
	}
	while ((dev = qelmc_next_dev(h, &pos, false)) != NULL)
		printf("%s %s\n", dev->dev, dev->volid);
	qelmc_disconnect(h);
	qelmc_free_handle(h);
	return 0;
}
