// The process's descriptors, for the tests that make sure none is left
// behind.
#ifndef TESTS_LIB_DESCRIPTORS_H
#define TESTS_LIB_DESCRIPTORS_H

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

// How many descriptors below FD_SETSIZE are open.
inline int open_descriptors()
{
	int n = 0;
	for (int fd = 0; fd < FD_SETSIZE; fd++)
		n += fcntl(fd, F_GETFD) != -1;
	return n;
}

// The descriptor that the next socket will get.
inline int lowest_free_descriptor()
{
	int fd = open("/dev/null", O_RDONLY);
	if (fd >= 0)
		close(fd);
	return fd;
}

#endif
