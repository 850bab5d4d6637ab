// Auto-unmount: one detached thread per device tries to unmount it every
// unmount_time seconds, until it is unmounted, found unmounted, or gone.
#include <sys/select.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <limits>

#include "compat.h"
#include "radoz.h"

long unmount_time;

namespace {

constexpr int kDaemonEbusy = 16;
constexpr int kDeviceBusy = 260;
// Some systems refuse a pselect() timeout of a hundred million seconds or
// more: a longer interval is slept a day at a time.
constexpr time_t kLongestNap = 24 * 60 * 60;

// The running threads in the order they started, each with the record it
// looks after; guarded by thr_mtx, which is taken after handle_mtx, never
// before it.
struct unmount_thread_entry {
	pthread_t thread;
	const qelmc_dev_t *dev;
	// Set when an unmount event found the device unmounted: whoever did it,
	// the device is no longer the thread's to unmount, even if the user
	// mounts it again before the thread gets the handle.
	bool dismissed;
};
unmount_thread_entry *threads;
unsigned nthreads;
pthread_mutex_t thr_mtx = PTHREAD_MUTEX_INITIALIZER;

// Only cuts a thread's sleep short. SIGUSR1 stays blocked everywhere but
// inside that sleep, which lets it through atomically: a wake-up sent while
// the thread is busy waits for the sleep and ends it at once.
void sigusr1_handler(int) {}

void remove_thread(pthread_t self)
{
	pthread_mutex_lock(&thr_mtx);
	for (unsigned i = 0; i < nthreads; i++) {
		if (!pthread_equal(threads[i].thread, self))
			continue;
		for (unsigned j = i + 1; j < nthreads; j++)
			threads[j - 1] = threads[j];
		nthreads--;
		break;
	}
	pthread_mutex_unlock(&thr_mtx);
}

// Leaves the table before handle_mtx is let go: from then on a removal of
// the device finds no thread, and the loop frees the record itself.
[[noreturn]] void end_thread()
{
	remove_thread(pthread_self());
	pthread_mutex_unlock(&handle_mtx);
	pthread_exit(nullptr);
}

bool dismissed(pthread_t self)
{
	pthread_mutex_lock(&thr_mtx);
	bool found = false;
	for (unsigned i = 0; i < nthreads && !found; i++)
		found = pthread_equal(threads[i].thread, self) && threads[i].dismissed;
	pthread_mutex_unlock(&thr_mtx);
	return found;
}

// Ends the thread, under handle_mtx, once an unmount event has dismissed it.
// A record the daemon reported removed is this thread's to free: the loop
// left it alone because the thread was still in the table.
void end_if_dismissed(qelmc_dev_t *dev)
{
	if (!dismissed(pthread_self()))
		return;
	qelmc_free_dev(handle, dev);  // only a removed record goes
	end_thread();
}

timespec monotonic_now()
{
	timespec now{};
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now;
}

// The end of an interval that starts now; one too long for the clock to
// count never comes.
timespec interval_end()
{
	timespec end = monotonic_now();
	if (unmount_time > std::numeric_limits<time_t>::max() - end.tv_sec)
		return {std::numeric_limits<time_t>::max(), 0};
	end.tv_sec += static_cast<time_t>(unmount_time);
	return end;
}

// What is left until end, in one nap of at most kLongestNap; false when
// nothing is.
bool time_left(const timespec &end, timespec *nap)
{
	timespec now = monotonic_now();
	if (now.tv_sec > end.tv_sec ||
	    (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec))
		return false;
	nap->tv_sec = end.tv_sec - now.tv_sec;
	nap->tv_nsec = end.tv_nsec - now.tv_nsec;
	if (nap->tv_nsec < 0) {
		nap->tv_sec--;
		nap->tv_nsec += 1000000000L;
	}
	if (nap->tv_sec >= kLongestNap)
		*nap = {kLongestNap, 0};
	return true;
}

// Sleeps one interval; a wake-up ends the thread when the unmount event
// that sent it dismissed the thread (its device was unmounted then, by
// someone else: the loop runs that hook), and otherwise the thread sleeps
// the rest of the interval.
void sleep_interval(qelmc_dev_t *dev)
{
	sigset_t wakeable;
	pthread_sigmask(SIG_BLOCK, nullptr, &wakeable);
	sigdelset(&wakeable, SIGUSR1);
	const timespec end = interval_end();
	timespec nap{};
	while (time_left(end, &nap)) {
		if (pselect(0, nullptr, nullptr, nullptr, &nap, &wakeable) == 0)
			continue;
		if (errno != EINTR)
			err(1, "pselect()");
		pthread_mutex_lock(&handle_mtx);
		end_if_dismissed(dev);
		pthread_mutex_unlock(&handle_mtx);
	}
}

// One attempt, under handle_mtx; true when the thread is done.
bool try_unmount(qelmc_dev_t *dev)
{
	end_if_dismissed(dev);
	if (dev->removed || !dev->mounted) {
		qelmc_free_dev(handle, dev);  // only a removed record goes
		return true;
	}
	int rc = qelmc_unmount(handle, dev, false);
	// Lines read while waiting for the reply wait in the queue; the loop
	// must not sit in select until the daemon says something else.
	if (qelmc_pending(handle))
		wake_event_loop();
	// With -r, the daemon may be back by the next interval.
	if (rc < 0 && keep_running &&
	    (qelmc_get_err(handle, nullptr) & QELMC_ERR_LOST_CONNECTION))
		return false;
	if (rc < 0)
		errx(1, "%s", qelmc_errstr(handle));
	if (rc == 0) {
		run_hook(HOOK_UNMOUNT, dev);
		return true;
	}
	// Busy is the daemon's FreeBSD EBUSY (16) or its own code 260, whatever
	// this system numbers its errors.
	if (rc != kDaemonEbusy && rc != kDeviceBusy)
		warnx("%s", refusal_text(rc).c_str());
	return false;
}

void *unmount_thread(void *cell)
{
	int id = *static_cast<int *>(cell);
	free(cell);

	pthread_mutex_lock(&handle_mtx);
	qelmc_dev_t *dev = qelmc_dev_from_id(handle, id);
	if (dev == nullptr)
		end_thread();
	pthread_mutex_unlock(&handle_mtx);
	for (;;) {
		sleep_interval(dev);
		pthread_mutex_lock(&handle_mtx);
		if (try_unmount(dev))
			end_thread();
		pthread_mutex_unlock(&handle_mtx);
	}
}

}  // namespace

void prepare_unmount_threads()
{
	if (signal(SIGUSR1, sigusr1_handler) == SIG_ERR)
		err(1, "signal()");
	// Blocked before the first thread starts, so every thread inherits it.
	sigset_t usr1;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
	if ((errno = pthread_mutex_init(&thr_mtx, nullptr)) != 0 ||
	    (errno = pthread_mutex_init(&handle_mtx, nullptr)) != 0)
		err(1, "pthread_mutex_init()");
}

void start_unmount_thread(const qelmc_dev_t *dev)
{
	pthread_mutex_lock(&thr_mtx);
	auto *grown = static_cast<unmount_thread_entry *>(
	    realloc(threads, (nthreads + 1) * sizeof *threads));
	if (grown == nullptr)
		err(1, "realloc()");
	threads = grown;
	auto *cell = static_cast<int *>(malloc(sizeof(int)));
	if (cell == nullptr)
		err(1, "malloc()");
	*cell = dev->id;
	threads[nthreads].dev = dev;
	threads[nthreads].dismissed = false;
	if ((errno = pthread_create(&threads[nthreads].thread, nullptr,
		 unmount_thread, cell)) != 0)
		err(1, "pthread_create()");
	pthread_detach(threads[nthreads].thread);
	nthreads++;
	pthread_mutex_unlock(&thr_mtx);
}

// Whether a device is still mounted is judged here, as the unmount event is
// handled, not when a woken thread gets the handle: by then the loop may
// have handled the user's mount of the same device.
void wake_unmount_threads()
{
	pthread_mutex_lock(&thr_mtx);
	for (unsigned i = 0; i < nthreads; i++) {
		if (!threads[i].dev->mounted)
			threads[i].dismissed = true;
		pthread_kill(threads[i].thread, SIGUSR1);
	}
	pthread_mutex_unlock(&thr_mtx);
}

bool has_unmount_thread(const qelmc_dev_t *dev)
{
	pthread_mutex_lock(&thr_mtx);
	bool found = false;
	for (unsigned i = 0; i < nthreads && !found; i++)
		found = threads[i].dev == dev;
	pthread_mutex_unlock(&thr_mtx);
	return found;
}
