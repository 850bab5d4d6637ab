// Connecting again after a loss. The list that the lost connection left,
// brought up to date by the events that the reconnect makes, must hold the
// same live devices, each as it stands, as a fresh connect to the new
// greeting makes; a reconnect that fails leaves the handle as it was.
//
// Input: what the lost connection said (its greeting, then events), a NUL
// byte, and what the new connection says.
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace {

// Fetches until the loss is reported; each call hands out or drops a line.
void fetch_until_loss(qelmc_t *h, size_t lines)
{
	qelmc_event_t ev{};
	for (size_t calls = 0;; calls++) {
		FUZZ_CHECK(calls <= lines + 2);
		if (qelmc_fetch_event(h, &ev) == -1 && (h->errcode & QELMC_ERR_LOST_CONNECTION))
			break;
	}
	FUZZ_CHECK(!qelmc_pending(h));
}

std::string text(const char *s)
{
	return s ? s : "(null)";
}

// Each live device as its record stands.
std::map<std::string, std::string> live_devices(qelmc_t *h)
{
	std::map<std::string, std::string> out;
	for (uint64_t i = 0; i < h->ndevs; i++) {
		const qelmc_dev_t *d = h->devs[i];
		if (d->removed)
			continue;
		out[d->dev] = std::to_string(d->type) + " " + std::to_string(d->cmds) + " " +
		    text(d->volid) + " " + text(d->fsname) + " " + std::to_string(d->speed) +
		    (d->mounted ? " on " + text(d->mntpt) : "");
	}
	return out;
}

// Every record, in order, as it stands.
std::string all_records(qelmc_t *h)
{
	std::string out;
	for (uint64_t i = 0; i < h->ndevs; i++) {
		const qelmc_dev_t *d = h->devs[i];
		out += std::to_string(d->id) + " " + d->dev + " " + text(d->mntpt) +
		    (d->mounted ? " mounted" : "") + (d->removed ? " removed" : "") + " " +
		    std::to_string(d->speed) + "\n";
	}
	return out;
}

size_t lines_in(std::string_view s)
{
	size_t n = 0;
	for (char ch : s)
		n += ch == '\n';
	return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Both parts must fit a socket at once.
	if (size > (1 << 15))
		return 0;
	std::string_view input(reinterpret_cast<const char *>(data), size);
	size_t cut = input.find('\0');
	if (cut == std::string_view::npos)
		return 0;
	std::string_view before = input.substr(0, cut), after = input.substr(cut + 1);

	FuzzConnection lost;
	qelmc_t *h = lost.h;
	if (!lost.say(before))
		fuzz_fail("the socket did not take the first part");
	lost.hang_up();
	h->errcode = 0;
	if (read_device_list(h) != 0)
		return 0;
	fetch_until_loss(h, lines_in(before));
	std::string records = all_records(h);
	int sock = h->sock;

	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
		fuzz_fail("socketpair");
	FuzzConnection fresh;
	std::string said(after);
	if (write(fds[0], said.data(), said.size()) != ssize_t(said.size()) || !fresh.say(after))
		fuzz_fail("the socket did not take the second part");
	shutdown(fds[0], SHUT_WR);
	fresh.stop_talking();

	int rc = reconnect_over(h, fds[1]);
	FUZZ_CHECK(rc == 0 || rc == -1);
	fresh.h->errcode = 0;
	int fresh_rc = read_device_list(fresh.h);
	check_device_list(h);
	if (rc != 0) {
		// Only a greeting a connect takes too may be refused.
		FUZZ_CHECK(fresh_rc != 0);
		FUZZ_CHECK(h->sock == sock && all_records(h) == records);
		FUZZ_CHECK(!qelmc_pending(h));
		close(fds[0]);
		return 0;
	}
	FUZZ_CHECK(h->sock == fds[1]);
	fetch_until_loss(h, h->ndevs + lines_in(after));
	check_device_list(h);
	if (fresh_rc == 0) {
		// A greeting that names a path twice fails a connect; a reconnect
		// hands the second line on, and it fails when it is handed out.
		fetch_until_loss(fresh.h, lines_in(after));
		FUZZ_CHECK(live_devices(h) == live_devices(fresh.h));
	}
	close(fds[0]);
	return 0;
}
