// A seam of the tool's test build: every call the auto-unmount threads
// sleep with stops right before it sleeps, until the test lets it go, and
// reports how the sleep ended. With RADOZ_SLEEP_SEAM naming a directory,
// each call appends "held" to its file "log" and waits for a file "go" to
// appear there; after the sleep it appends "woken" when a signal cut the
// sleep short, else "slept". Without it the calls sleep as usual.
//
// With RADOZ_SLEEP_SKIP set instead, no call sleeps: each ends at once, as
// if its whole time had passed, and the monotonic clock that the threads
// read moves on by that time. A wake-up that is due still cuts it short.
// Intervals of whole seconds then pass as fast as the tool can go.
//
// With RADOZ_PAUSE_LOG naming a file, the pauses that the tool takes
// between its attempts to reach the daemon last a millisecond each, and
// each appends to the file the milliseconds it stands for, one line a
// pause. Without it they last as long as asked.
//
// The build links the tool with --wrap for the sleeping calls and the clock.
#include <sys/select.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int __real_pselect(int nfds, fd_set *readfds, fd_set *writefds,
    fd_set *exceptfds, const struct timespec *timeout, const sigset_t *mask);
extern "C" int __wrap_pselect(int nfds, fd_set *readfds, fd_set *writefds,
    fd_set *exceptfds, const struct timespec *timeout, const sigset_t *mask);
extern "C" int __real_nanosleep(const struct timespec *length, struct timespec *left);
extern "C" int __wrap_nanosleep(const struct timespec *length, struct timespec *left);
extern "C" int __real_clock_gettime(clockid_t clock, struct timespec *now);
extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec *now);

namespace {

constexpr long long kNanoseconds = 1000000000LL;

// The time that skipped sleeps would have taken, all threads together.
std::atomic<long long> skipped_ns{0};

int skip(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
    const struct timespec *timeout, const sigset_t *mask)
{
	const struct timespec none{};
	int rc = __real_pselect(nfds, readfds, writefds, exceptfds, &none, mask);
	if (rc == 0)
		skipped_ns += timeout->tv_sec * kNanoseconds + timeout->tv_nsec;
	return rc;
}

void append_line(const std::string &file, const std::string &text)
{
	std::string line = text + "\n";
	int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	(void)!write(fd, line.data(), line.size());
	close(fd);
}

void note(const std::string &dir, const char *what)
{
	append_line(dir + "/log", what);
}

// Signals that come meanwhile are handled as the thread's mask allows;
// they only make the nap shorter.
void wait_for_go(const std::string &dir)
{
	std::string go = dir + "/go";
	while (access(go.c_str(), F_OK) != 0)
		poll(nullptr, 0, 1);
}

}  // namespace

int __wrap_pselect(int nfds, fd_set *readfds, fd_set *writefds,
    fd_set *exceptfds, const struct timespec *timeout, const sigset_t *mask)
{
	if (getenv("RADOZ_SLEEP_SKIP") != nullptr && timeout != nullptr)
		return skip(nfds, readfds, writefds, exceptfds, timeout, mask);
	const char *dir = getenv("RADOZ_SLEEP_SEAM");
	if (dir == nullptr)
		return __real_pselect(nfds, readfds, writefds, exceptfds, timeout, mask);
	note(dir, "held");
	wait_for_go(dir);
	int rc = __real_pselect(nfds, readfds, writefds, exceptfds, timeout, mask);
	int saved = errno;
	note(dir, rc < 0 && saved == EINTR ? "woken" : "slept");
	errno = saved;
	return rc;
}

int __wrap_nanosleep(const struct timespec *length, struct timespec *left)
{
	const char *log = getenv("RADOZ_PAUSE_LOG");
	if (log == nullptr)
		return __real_nanosleep(length, left);
	append_line(log, std::to_string(length->tv_sec * 1000 + length->tv_nsec / 1000000));
	const struct timespec millisecond{0, 1000000};
	return __real_nanosleep(&millisecond, nullptr);
}

int __wrap_clock_gettime(clockid_t clock, struct timespec *now)
{
	int rc = __real_clock_gettime(clock, now);
	if (rc != 0 || clock != CLOCK_MONOTONIC)
		return rc;
	long long ns = now->tv_nsec + skipped_ns.load();
	now->tv_sec += static_cast<time_t>(ns / kNanoseconds);
	now->tv_nsec = static_cast<long>(ns % kNanoseconds);
	return rc;
}
