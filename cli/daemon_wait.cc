// Waiting for duzed (-r): at start until it can be reached, and after the
// loss of the connection until it is back. The attempts come after pauses
// that start at a quarter of a second and double up to five seconds; in
// between, the main thread sleeps and holds nothing.
#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "compat.h"
#include "radoz.h"

bool keep_running;

namespace {

constexpr unsigned kFirstPauseMs = 250;
constexpr unsigned kLongestPauseMs = 5000;

// Sleeps ms milliseconds, also through signals that are caught; SIGINT and
// SIGTERM end the program as always. Returns the pause after this one.
unsigned pause_before_next_attempt(unsigned ms)
{
	timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
	while (nanosleep(&left, &left) != 0 && errno == EINTR)
		continue;
	return ms >= kLongestPauseMs / 2 ? kLongestPauseMs : ms * 2;
}

// A daemon that turns the tool away would do it again, and a call in the
// wrong state is the tool's own mistake: waiting would change neither.
void give_up_unless_away()
{
	uint32_t code = qelmc_get_err(handle, nullptr);
	if (code & (QELMC_ERR_PERMISSION_DENIED | QELMC_ERR_INVALID_ARGUMENT))
		errx(1, "%s", qelmc_errstr(handle));
}

}  // namespace

void connect_when_daemon_is_up()
{
	handle = qelmc_alloc_handle();
	if (handle == nullptr)
		err(1, "qelmc_alloc_handle()");
	if (qelmc_connect(handle) == 0)
		return;
	give_up_unless_away();
	warnx("%s; waiting for duzed", qelmc_errstr(handle));
	unsigned pause = kFirstPauseMs;
	for (;;) {
		pause = pause_before_next_attempt(pause);
		if (qelmc_connect(handle) == 0)
			return;
		give_up_unless_away();
	}
}

void reconnect_when_daemon_is_back()
{
	warnx("Lost connection %s; waiting for duzed", qelmc_errstr(handle));
	pthread_mutex_unlock(&handle_mtx);
	unsigned pause = kFirstPauseMs;
	for (;;) {
		pause = pause_before_next_attempt(pause);
		pthread_mutex_lock(&handle_mtx);
		if (qelmc_reconnect(handle) == 0)
			break;
		give_up_unless_away();
		pthread_mutex_unlock(&handle_mtx);
	}
	warnx("Connected to duzed again");
}
