// What the fuzz targets share: a socket pair that plays the daemon's end of
// a handle's connection, and the checks every device list must pass.
#ifndef FUZZ_FUZZ_SUPPORT_H
#define FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <string>
#include <string_view>

#include "qelmc_internal.h"

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] void fuzz_fail(const char *what);
#define FUZZ_CHECK(cond)                                                   \
	do {                                                               \
		if (!(cond))                                               \
			fuzz_fail(__FILE__ ":" FUZZ_LINE_TEXT(__LINE__) ": " #cond); \
	} while (0)
#define FUZZ_LINE_TEXT(n) FUZZ_LINE_TEXT2(n)
#define FUZZ_LINE_TEXT2(n) #n

// A handle whose socket is one end of a socket pair; the target holds the
// other end. Writes on the daemon's end never wait: each target writes no
// more than the socket holds before the handle reads it.
class FuzzConnection {
public:
	FuzzConnection();
	~FuzzConnection();
	FuzzConnection(const FuzzConnection &) = delete;
	FuzzConnection &operator=(const FuzzConnection &) = delete;

	qelmc_t *h;
	// Writes the bytes as the daemon; false when the socket would not
	// take them all at once (the caller's input is too large).
	bool say(std::string_view bytes);
	// What the client has written since the last call, without waiting.
	std::string heard();
	// The client reads end of file from now on; its writes still arrive.
	void stop_talking();
	// Closes the daemon's end: the client's reads end and its writes fail.
	void hang_up();

private:
	int daemon_fd_ = -1;
	int client_fd_ = -1;  // the handle's socket at first
};

// Checks everything the device list promises through the public look-ups:
// ids grow along the list, each id and path finds its record, a path has
// at most one live record and it is the one its look-up finds, the
// iterator sees every record once, newest first.
void check_device_list(qelmc_t *h);

// Says the lines as the daemon's greeting followed by "=", and reads them.
void greet(FuzzConnection &c, std::string_view lines);

#endif
