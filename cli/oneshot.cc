// One command on one device, or a disk image to attach: the operand is
// resolved to a device record (or an absolute image path), the command is
// queued, and the daemon's verdict ends the process.
#include <poll.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compat.h"
#include "radoz.h"

namespace {

// "//dev//da0" becomes "/dev/da0", in place.
void collapse_slashes(char *path)
{
	char *out = path;
	for (const char *in = path; *in; in++)
		if (*in != '/' || out == path || out[-1] != '/')
			*out++ = *in;
	*out = '\0';
}

// The mounted device whose mount point is the directory dir.
qelmc_dev_t *device_mounted_on(const char *dir)
{
	char wanted[PATH_MAX], candidate[PATH_MAX];
	if (!realpath(dir, wanted)) {
		if (errno == ENOENT)
			errx(1, "Not a mount point");
		err(1, "realpath(%s)", dir);
	}
	int32_t pos = 0;
	while (qelmc_dev_t *d = qelmc_next_dev(handle, &pos, false)) {
		if (!d->mounted || !d->mntpt)
			continue;
		if (!realpath(d->mntpt, candidate))
			err(1, "realpath(%s)", shown(d->mntpt, STDERR_FILENO).c_str());
		if (strcmp(wanted, candidate) == 0)
			return d;
	}
	errx(1, "Not a mount point");
}

// A link to a device node (/dev/cdrom) or a path relative to the working
// directory names the device that its resolved path names.
qelmc_dev_t *device_of_resolved_path(const char *operand)
{
	char *real = realpath(operand, nullptr);
	if (!real)
		return nullptr;
	qelmc_dev_t *d = qelmc_dev_from_name(handle, real);
	free(real);
	return d;
}

qelmc_dev_t *resolve_device(const char *operand, bool mount_point_ok)
{
	struct stat st;
	if (stat(operand, &st) < 0) {
		if (errno == ENOENT)
			err(1, "%s", operand);
		err(1, "stat(%s)", operand);
	}
	if (S_ISDIR(st.st_mode)) {
		if (mount_point_ok)
			return device_mounted_on(operand);
		warnx("%s is a directory", operand);
		print_usage();
	}
	if (!S_ISCHR(st.st_mode)) {
		warnx("%s is not a character special file", operand);
		print_usage();
	}
	qelmc_dev_t *d = qelmc_dev_from_name(handle, operand);
	if (!d)
		d = device_of_resolved_path(operand);
	if (!d)
		errx(1, "No such device '%s'", operand);
	return d;
}

char *resolve_image(const char *operand)
{
	char *image = realpath(operand, nullptr);
	if (!image)
		err(1, "realpath(%s)", operand);
	struct stat st;
	if (stat(image, &st) < 0)
		err(1, "stat(%s)", image);
	if (!S_ISREG(st.st_mode))
		errx(1, "%s is not a regular file", image);
	return image;
}

// The spinner is for a person watching a terminal: a script that captures
// standard error gets the messages alone, without frames or carriage returns.
bool spinning() { return on_terminal(STDERR_FILENO); }

// One frame at a time, at a pace that the eye can follow and that costs
// next to nothing however long the wait lasts.
class Spinner {
public:
	static constexpr int64_t kFramePeriodNs = 100000000;  // 100 ms

	// Draws the next frame if its time has come.
	void turn_if_due()
	{
		int64_t now = monotonic_ns();
		if (drawn_ && now < last_ + kFramePeriodNs)
			return;
		static constexpr char frames[] = {'-', '|', '/', '-', '\\', '|', '/'};
		fprintf(stderr, "\r%c", frames[next_]);
		next_ = (next_ + 1) % sizeof frames;
		last_ = now;
		drawn_ = true;
	}
	// Milliseconds until the next frame is due, rounded up.
	int ms_to_next_frame() const
	{
		int64_t left = last_ + kFramePeriodNs - monotonic_ns();
		return left <= 0 ? 0 : int((left + 999999) / 1000000);
	}

private:
	static int64_t monotonic_ns()
	{
		struct timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
	}

	bool drawn_ = false;
	size_t next_ = 0;
	int64_t last_ = 0;
};

// A message that ends the wait is written over the spinner's last frame.
void start_over_spinner()
{
	if (spinning())
		fputc('\r', stderr);
}

[[noreturn]] void refused(int code)
{
	errx(1, "Error: %s", refusal_text(code).c_str());
}

// Completion callbacks: they start over the spinner and end the process.
void exit_cb(int code, qelmc_dev_t *)
{
	start_over_spinner();
	if (code != 0)
		refused(code);
	exit(0);
}

void size_cb(int code, qelmc_dev_t *dev)
{
	start_over_spinner();
	if (code != 0)
		refused(code);
	printf("size=%ld:used=%ld:free=%ld\n", long(dev->mediasize),
	    long(dev->used), long(dev->free));
	exit_after_output();
}

bool targets_device(const oneshot_options &o)
{
	return o.mount || o.size || o.unmount || o.eject || o.speed;
}

// Queues the command of the mode; -1 when the library refuses it.
int issue(const oneshot_options &o, qelmc_dev_t *dev, const char *image)
{
	if (o.mount)
		return qelmc_mount_async(handle, dev, exit_cb);
	if (o.size)
		return qelmc_size_async(handle, dev, size_cb);
	if (o.unmount)
		return qelmc_unmount_async(handle, dev, o.force, exit_cb);
	if (o.eject)
		return qelmc_eject_async(handle, dev, o.force, exit_cb);
	if (o.speed)
		return qelmc_set_speed_async(handle, dev, int(o.speed_value), exit_cb);
	return qelmc_mdattach_async(handle, image, exit_cb);
}

// Sleeps until the socket has data, or on a terminal until the next frame
// is due; a signal only ends the sleep early.
void sleep_until_readable(int fd, Spinner *spinner)
{
	pollfd p{fd, POLLIN, 0};
	if (poll(&p, 1, spinner ? spinner->ms_to_next_frame() : -1) < 0 && errno != EINTR)
		err(1, "poll()");
}

// Handles what the daemon sends as soon as it arrives, until a callback
// ends the process with the verdict.
[[noreturn]] void await_verdict()
{
	qelmc_event_t ev;
	Spinner spinner;
	Spinner *shown_spinner = spinning() ? &spinner : nullptr;
	int fd = qelmc_get_fd(handle);
	for (;;) {
		int rc = qelmc_fetch_event(handle, &ev);
		if (rc == -1 && qelmc_get_err(handle, nullptr) != 0) {
			start_over_spinner();
			errx(1, "%s", qelmc_errstr(handle));
		}
		// However many lines stand before the verdict, those that have
		// arrived are taken without a pause: only an empty fetch waits.
		// A -1 without an error only rejected one line with a warning,
		// and a 0 may have consumed a line that yields no event.
		if (rc == 1 || qelmc_pending(handle))
			continue;
		if (shown_spinner)
			shown_spinner->turn_if_due();
		sleep_until_readable(fd, shown_spinner);
	}
}

}  // namespace

void run_oneshot(char *operand, const oneshot_options &o)
{
	qelmc_dev_t *dev = nullptr;
	const char *image = nullptr;
	if (targets_device(o)) {
		collapse_slashes(operand);
		dev = resolve_device(operand, o.unmount || o.eject);
	} else if (o.image) {
		image = resolve_image(operand);
	} else {
		print_usage();
	}
	if (issue(o, dev, image) < 0)
		errx(1, "%s", qelmc_errstr(handle));
	await_verdict();
}
