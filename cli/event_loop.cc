// The long-running modes: the listener runs the hooks for the daemon's
// events; the automounter also mounts what arrives, once per user, and
// leaves the blacklisted devices alone.
#include <sys/select.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compat.h"
#include "radoz.h"

char *blacklist[MAX_BLISTSZ];
unsigned blistsz;

namespace {

struct loop_mode {
	bool automount;
	bool auto_unmount;
	bool keep_running;
};

// Written by threads whose commands left lines queued, read by the loop.
int wake_pipe[2] = {-1, -1};

// The ids of the devices whose automount the loss of the connection cut
// short (-r), to be mounted once the daemon is back.
struct id_list {
	int *ids;
	unsigned count;
};
id_list cut_short;

// Opens the lock file, creating it if missing. A FIFO at its path must not
// hang the tool in open, so the open does not wait (no I/O is ever done on
// the descriptor, so it stays non-blocking); and only a regular file can
// serve as the lock. Symbolic links are followed: a lock file or a home
// directory that is a link works.
int open_lock_file(const char *path)
{
	int fd = -1;
	if (strlen(path) > 1023)
		errno = ENAMETOOLONG;  // a cut path would lock some other file
	else
		fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
	if (fd < 0)
		err(1, "Couldn't open/create %s", path);
	struct stat st;
	if (fstat(fd, &st) < 0)
		err(1, "Couldn't open/create %s", path);
	if (!S_ISREG(st.st_mode))
		errx(1, "Couldn't open/create %s: Not a regular file", path);
	return fd;
}

// Holds the lock until the process ends; the descriptor is never closed.
// A home directory that is not absolute would put the lock wherever the tool
// was started (or at the root, for an empty one): two automounters of the
// same user started in different directories would both run.
void lock_single_instance()
{
	struct passwd *pw = getpwuid(getuid());
	if (pw == nullptr)
		err(1, "getpwuid()");
	if (pw->pw_dir[0] != '/')
		errx(1, "Home directory '%s' is not an absolute path", pw->pw_dir);
	char *path = path_in(pw->pw_dir, strlen(pw->pw_dir), ".radoz-ode.lock");
	if (path == nullptr)
		err(1, "malloc()");
	endpwent();
	int fd = open_lock_file(path);
	free(path);
	if (lockf(fd, F_TLOCK, 0) < 0) {
		// POSIX allows either for a lock held by another process.
		if (errno == EAGAIN || errno == EACCES)
			errx(1, "Another instance of 'radoz-ode -a' is already running.");
		err(1, "lockf()");
	}
}

void remember_cut_short(const qelmc_dev_t *dev)
{
	auto *grown = static_cast<int *>(
	    realloc(cut_short.ids, (cut_short.count + 1) * sizeof *cut_short.ids));
	if (grown == nullptr)
		err(1, "realloc()");
	cut_short.ids = grown;
	cut_short.ids[cut_short.count++] = dev->id;
}

// One attempt and its hook; false when, with -r, the loss of the
// connection cut it short: then it says nothing and runs no hook, as it is
// made again once the daemon is back and its hook runs then.
bool automount(qelmc_dev_t *dev, loop_mode mode)
{
	int rc = qelmc_mount(handle, dev);
	if (rc < 0 && mode.keep_running &&
	    (qelmc_get_err(handle, nullptr) & QELMC_ERR_LOST_CONNECTION)) {
		remember_cut_short(dev);
		return false;
	}
	if (rc < 0)
		warnx("Error: qelmc_mount(%s): %s", shown(dev->dev, STDERR_FILENO).c_str(),
		    qelmc_errstr(handle));
	else if (rc > 0)
		warnx("Mouting of %s failed: %s", shown(dev->dev, STDERR_FILENO).c_str(),
		    refusal_text(rc).c_str());
	run_hook(HOOK_MOUNT, dev);
	return true;
}

bool mountable(const qelmc_dev_t *dev)
{
	return dev->cmds & QELMC_CMD_MOUNT;
}

// The devices present at the start, in list order.
void initial_pass(loop_mode mode)
{
	pthread_mutex_lock(&handle_mtx);
	int32_t pos = 0;
	while (qelmc_dev_t *dev = qelmc_next_dev(handle, &pos, false)) {
		if (dev->mounted || !mountable(dev) || is_blacklisted(dev))
			continue;
		if (automount(dev, mode) && mode.auto_unmount)
			start_unmount_thread(dev);
	}
	pthread_mutex_unlock(&handle_mtx);
}

// A blacklisted device is left alone for good: not mounted, and given no
// thread that would unmount it once the user mounts it by hand. The
// blacklist is asked once, as each of its tests may warn. A device that
// arrives mounted, as one mounted while the daemon was away does, is left
// to whoever mounted it, as at the start; only with -r, where that is
// common.
void device_added(qelmc_dev_t *dev, loop_mode mode)
{
	run_hook(HOOK_ADD, dev);
	if (mode.keep_running && dev->mounted)
		return;
	bool left_alone = false, attempted = true;
	if (mode.automount && mountable(dev)) {
		left_alone = is_blacklisted(dev);
		if (!left_alone)
			attempted = automount(dev, mode);
	}
	if (mode.auto_unmount && !left_alone && attempted)
		start_unmount_thread(dev);
}

// Once the daemon is back: what the loss cut short is mounted if it is
// still there and not mounted, and gets its thread then.
void retry_cut_short(loop_mode mode)
{
	id_list todo = cut_short;
	cut_short = {nullptr, 0};
	for (unsigned i = 0; i < todo.count; i++) {
		qelmc_dev_t *dev = qelmc_dev_from_id(handle, todo.ids[i]);
		if (dev == nullptr || dev->removed || dev->mounted)
			continue;
		if (automount(dev, mode) && mode.auto_unmount)
			start_unmount_thread(dev);
	}
	free(todo.ids);
}

void device_removed(qelmc_dev_t *dev, loop_mode mode)
{
	run_hook(HOOK_REMOVE, dev);
	// A thread that still looks after the device frees the record itself;
	// one that has ended no longer can.
	if (!mode.auto_unmount || !has_unmount_thread(dev))
		qelmc_free_dev(handle, dev);
}

void act_on(const qelmc_event_t &ev, loop_mode mode)
{
	// Events for devices the list does not know have nothing to run on.
	if (ev.devinfo == nullptr)
		return;
	switch (ev.type) {
	case '+': device_added(ev.devinfo, mode); break;
	case '-': device_removed(ev.devinfo, mode); break;
	case 'M': run_hook(HOOK_MOUNT, ev.devinfo); break;
	case 'U':
		wake_unmount_threads();
		run_hook(HOOK_UNMOUNT, ev.devinfo);
		break;
	default: break;
	}
}

// Acts on every event that has arrived. A fetch that rejects a line or
// consumes a reply hands out nothing, yet more complete lines may wait
// behind it: they are taken now, not when the daemon next sends something.
// A failed system call or allocation may fail again at once, so it ends
// the batch instead of spinning. The loss of the connection ends the
// program, or with -r the batch: false then.
bool run_batch(loop_mode mode)
{
	for (;;) {
		qelmc_event_t ev{};
		if (qelmc_fetch_event(handle, &ev) > 0) {
			act_on(ev, mode);
			continue;
		}
		uint32_t code = qelmc_get_err(handle, nullptr);
		if ((code & QELMC_ERR_LOST_CONNECTION) && mode.keep_running)
			return false;
		if (code & QELMC_ERR_LOST_CONNECTION)
			errx(1, "Lost connection %s", qelmc_errstr(handle));
		if (!qelmc_pending(handle) || (code & QELMC_ERR_ERRNO))
			return true;
	}
}

void make_wake_pipe()
{
	if (pipe(wake_pipe) != 0)
		err(1, "pipe()");
	for (int fd : wake_pipe) {
		if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0 ||
		    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0)
			err(1, "fcntl()");
	}
}

void drain_wake_pipe()
{
	char buf[64];
	while (read(wake_pipe[0], buf, sizeof buf) > 0)
		continue;
}

// Waits, without the handle, until the daemon sends or a thread wakes us.
void wait_for_input(int sock)
{
	for (;;) {
		fd_set readable;
		FD_ZERO(&readable);
		FD_SET(sock, &readable);
		int nfds = sock + 1;
		if (wake_pipe[0] >= 0) {
			FD_SET(wake_pipe[0], &readable);
			nfds = std::max(nfds, wake_pipe[0] + 1);
		}
		if (select(nfds, &readable, nullptr, nullptr, nullptr) >= 0) {
			if (wake_pipe[0] >= 0 && FD_ISSET(wake_pipe[0], &readable))
				drain_wake_pipe();
			return;
		}
		if (errno != EINTR)
			err(1, "select()");
	}
}

// Matches when the entry resolves to the device's path; warns when it does
// not resolve at all.
bool resolves_to(const char *path, const qelmc_dev_t *dev)
{
	char *resolved = realpath(path, nullptr);
	if (resolved == nullptr) {
		warn("realpath(%s)", path);
		return false;
	}
	bool same = strcmp(dev->dev, resolved) == 0;
	free(resolved);
	return same;
}

// "volid=" labels ignore case; "/dev/" paths and bare device names are
// resolved anew at every test, as devices come and go.
bool entry_matches(const char *entry, const qelmc_dev_t *dev)
{
	if (strncmp(entry, "volid=", 6) == 0)
		return strcasecmp(dev->volid, entry + 6) == 0;
	if (strncmp(entry, "/dev/", 5) == 0)
		return resolves_to(entry, dev);
	size_t size = strlen(entry) + 6;
	auto *path = static_cast<char *>(malloc(size));
	if (path == nullptr)
		err(1, "malloc()");
	snprintf(path, size, "%s%s", "/dev/", entry);
	bool same = resolves_to(path, dev);
	free(path);
	return same;
}

}  // namespace

bool is_blacklisted(const qelmc_dev_t *dev)
{
	for (unsigned i = 0; i < blistsz; i++) {
		if (entry_matches(blacklist[i], dev))
			return true;
	}
	return false;
}

void wake_event_loop()
{
	if (wake_pipe[1] < 0)
		return;
	// A full pipe already wakes the loop: the byte is not needed then.
	char byte = 0;
	(void)!write(wake_pipe[1], &byte, 1);
}

void event_loop(bool automount, bool auto_unmount)
{
	loop_mode mode{automount, auto_unmount, keep_running};
	if (auto_unmount) {
		make_wake_pipe();
		prepare_unmount_threads();
	}
	// A second automounter is turned away also while the first waits.
	if (automount)
		lock_single_instance();
	if (mode.keep_running)
		connect_when_daemon_is_up();
	if (automount)
		initial_pass(mode);
	int sock = qelmc_get_fd(handle);
	// The first batch takes what the greeting and the initial pass left
	// queued, before anything new arrives. Once the daemon is back after a
	// loss, handle_mtx stays held through the events it missed, so that no
	// auto-unmount thread acts on a device whose removal is still to come.
	for (;;) {
		pthread_mutex_lock(&handle_mtx);
		bool connected = run_batch(mode);
		while (!connected) {
			reconnect_when_daemon_is_back();
			sock = qelmc_get_fd(handle);
			connected = run_batch(mode);
			if (connected)
				retry_cut_short(mode);
		}
		pthread_mutex_unlock(&handle_mtx);
		wait_for_input(sock);
	}
}
