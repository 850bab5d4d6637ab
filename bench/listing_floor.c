/*
 * The floor of `radoz-ode -l`: the least a listing program can do with the
 * daemon's greeting. It connects to the daemon's socket, reads the greeting
 * as the library reads it and writes every device line with stdio. It
 * parses nothing: each line up to the closing "=" goes out as it was read,
 * so its output is the greeting, not the tool's listing, but of about the
 * same size. The whole-process benchmark sets the tool's time against this
 * program's; C, and linked with the C library alone, so that its start-up
 * is as cheap as a program's can be.
 *
 * The reading follows the library's rules: a nonblocking socket, read until
 * it has nothing more, then a wait in select(); an input buffer that starts
 * at 64 bytes and grows by 64 only when it is full and holds no whole line;
 * each read fills the free space; a line that was handed out is dropped by
 * moving the rest to the front.
 */
#define _POSIX_C_SOURCE 200809L

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define SOCKET_PATH "/var/run/duzed.socket"
#define BUF_STEP 64 /* the library's growth step of its input buffer */

static char *buf;
static size_t cap, len, consumed;

static int connect_daemon(void)
{
	struct sockaddr_un addr;
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		err(1, "socket()");
	memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path - 1);
	if (connect(fd, (struct sockaddr *)&addr, sizeof addr) < 0)
		err(1, "connect(%s)", SOCKET_PATH);
	if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)
		err(1, "fcntl()");
	return fd;
}

static void wait_readable(int fd)
{
	fd_set set;
	FD_ZERO(&set);
	FD_SET(fd, &set);
	if (select(fd + 1, &set, NULL, NULL, NULL) < 0 && errno != EINTR)
		err(1, "select()");
}

/* The next whole line with its newline, and its length in *n. */
static char *next_line(int fd, size_t *n)
{
	size_t scanned = 0; /* bytes known to hold no newline */
	char *nl;
	ssize_t got;

	memmove(buf, buf + consumed, len - consumed);
	len -= consumed;
	consumed = 0;
	while ((nl = memchr(buf + scanned, '\n', len - scanned)) == NULL) {
		scanned = len;
		if (len == cap) {
			char *p = realloc(buf, cap + BUF_STEP);
			if (p == NULL)
				err(1, "realloc()");
			buf = p;
			cap += BUF_STEP;
		}
		got = read(fd, buf + len, cap - len);
		if (got > 0)
			len += (size_t)got;
		else if (got == 0)
			errx(1, "Lost connection to the daemon");
		else if (errno == EAGAIN || errno == EWOULDBLOCK)
			wait_readable(fd);
		else if (errno != EINTR)
			err(1, "read()");
	}
	consumed = (size_t)(nl - buf) + 1;
	*n = consumed;
	return buf;
}

int main(void)
{
	int fd = connect_daemon();
	char *line;
	size_t n;

	buf = malloc(BUF_STEP);
	if (buf == NULL)
		err(1, "malloc()");
	cap = BUF_STEP;
	while ((line = next_line(fd, &n))[0] != '=')
		fwrite(line, 1, n, stdout);
	if (fflush(stdout) == EOF)
		err(1, "stdout");
	close(fd);
	free(buf);
	return 0;
}
