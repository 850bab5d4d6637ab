// The greeting that connecting reads: arbitrary bytes, then the daemon
// stops talking. The reader either takes a device list that ends with "="
// or reports a failure with a message; in both cases the list it built so
// far is consistent, and the lines behind "=" come out as events.
#include <cstring>
#include <string_view>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Larger inputs find nothing new and would not fit the socket at once.
	if (size > (1 << 16))
		return 0;
	FuzzConnection c;
	qelmc_t *h = c.h;
	if (!c.say(std::string_view(reinterpret_cast<const char *>(data), size)))
		fuzz_fail("the socket did not take the greeting");
	c.stop_talking();

	h->errcode = 0;
	int rc = read_device_list(h);
	FUZZ_CHECK(rc == 0 || rc == -1);
	FUZZ_CHECK(memchr(h->errmsg, '\0', sizeof h->errmsg) != nullptr);
	FUZZ_CHECK(h->ndevs <= size);
	check_device_list(h);
	if (rc < 0) {
		// A line the list refuses (a second live record for a path, say)
		// fails with a message but may leave the code word at 0.
		FUZZ_CHECK(h->errmsg[0] != '\0');
		return 0;
	}
	FUZZ_CHECK(h->ev.type == '=');

	qelmc_event_t ev{};
	for (size_t calls = 0;; calls++) {
		FUZZ_CHECK(calls <= size);
		int rc = qelmc_fetch_event(h, &ev);
		if (rc == -1 && (h->errcode & QELMC_ERR_LOST_CONNECTION))
			break;
	}
	check_device_list(h);
	return 0;
}
