// One command on one device, or a disk image to attach.
#include "radoz.h"

void run_oneshot(char *, const oneshot_options &)
{
	print_usage();
}
