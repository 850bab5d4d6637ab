// Running a hook: its words are expanded with the device's data and the
// command runs as a child process, found through PATH with no shell in
// between, while the caller waits.
#include <sys/types.h>
#include <sys/wait.h>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "compat.h"
#include "radoz.h"

extern char **environ;

namespace {

// The signal mask radoz-ode was started with, taken before main() runs and
// so before the auto-unmount threads block SIGUSR1: every hook starts with
// it, whichever thread runs the hook.
const sigset_t start_mask = [] {
	sigset_t mask;
	sigemptyset(&mask);
	pthread_sigmask(SIG_SETMASK, nullptr, &mask);
	return mask;
}();

constexpr size_t kWordSize = 1024;  // 1023 bytes of text and the zero

// One word being expanded, cut at the limit.
class Expansion {
public:
	// False when the text does not fit.
	bool append(const char *text, size_t len)
	{
		if (len > kWordSize - 1 - len_) {
			memcpy(buf_ + len_, text, kWordSize - 1 - len_);
			len_ = kWordSize - 1;
			buf_[len_] = '\0';
			return false;
		}
		memcpy(buf_ + len_, text, len);
		len_ += len;
		buf_[len_] = '\0';
		return true;
	}
	bool append(const char *text) { return append(text, strlen(text)); }
	const char *text() const { return buf_; }

private:
	char buf_[kWordSize] = "";
	size_t len_ = 0;
};

// What a placeholder stands for; null for a character that names none.
const char *placeholder_value(char c, const qelmc_dev_t *dev)
{
	switch (c) {
	case '%': return "%";
	case 'd': return dev->dev;
	case 'l': return dev->volid;
	// A device that was never mounted has no mount point to show.
	case 'm': return dev->mntpt ? dev->mntpt : "";
	case 't': return type_name(dev->type);
	default: return nullptr;
	}
}

[[noreturn]] void too_long(int index, const Expansion &word)
{
	shown text(word.text(), STDERR_FILENO);
	if (index == 0)
		errx(1, "Error: Length of command, '%s ...', exceeds the limit of %lu bytes!",
		    text.c_str(), static_cast<unsigned long>(kWordSize - 1));
	errx(1, "Error: Length of command argument %d, '%s ...', exceeds the limit of %lu bytes!",
	    index, text.c_str(), static_cast<unsigned long>(kWordSize - 1));
}

// The heap copy of word `index` of the hook, expanded for the device.
char *expand(const char *word, int index, const qelmc_dev_t *dev)
{
	Expansion out;
	for (const char *p = word; *p != '\0';) {
		size_t plain = strcspn(p, "%");
		if (!out.append(p, plain))
			too_long(index, out);
		p += plain;
		if (*p == '\0')
			break;
		char c = p[1];
		if (c == '\0')
			errx(1, "Unknown placeholder '%%'");
		const char *value = placeholder_value(c, dev);
		if (value == nullptr)
			errx(1, "Unknown placeholder '%%%c'", c);
		if (!out.append(value))
			too_long(index, out);
		p += 2;
	}
	char *copy = strdup(out.text());
	if (copy == nullptr)
		err(1, "strdup()");
	return copy;
}

// Runs a file that the system cannot execute as a shell script without a
// "#!" line, as execvp does. "--" keeps a name that begins with "-" or "+"
// from being taken for an option of sh. Returns posix_spawn's result.
int spawn_as_script(pid_t *child, const char *file, char **argv,
    const posix_spawnattr_t *attr)
{
	size_t argc = 1;
	while (argv[argc] != nullptr)
		argc++;
	// "sh", "--" and the file take the place of the command's name.
	auto **args = static_cast<char **>(malloc((argc + 3) * sizeof(char *)));
	if (args == nullptr)
		return ENOMEM;
	args[0] = const_cast<char *>("sh");
	args[1] = const_cast<char *>("--");
	args[2] = const_cast<char *>(file);
	memcpy(args + 3, argv + 1, argc * sizeof(char *));  // with the null
	int rc = posix_spawn(child, "/bin/sh", nullptr, attr, args, environ);
	free(args);
	return rc;
}

// Runs one file, or hands it to sh when the system cannot execute it.
int spawn_file(pid_t *child, const char *file, char **argv, const posix_spawnattr_t *attr)
{
	int rc = posix_spawn(child, file, nullptr, attr, argv, environ);
	return rc == ENOEXEC ? spawn_as_script(child, file, argv, attr) : rc;
}

// Failures that say nothing of this name was found in a directory of PATH,
// or nothing usable: the search goes on in the next one.
bool not_here(int rc)
{
	switch (rc) {
	case EACCES:
	case ENOENT:
	case ENOTDIR:
	case ESTALE:
	case ENODEV:
	case ETIMEDOUT:
		return true;
	default:
		return false;
	}
}

// Starts the command as execvp would: a name with a slash is the file to run;
// any other is tried in each directory of PATH in turn (an empty entry is the
// working directory), up to the first that runs or fails for a reason other
// than not_here(). posix_spawnp would not do: not every one falls back to sh,
// and a fallback after it cannot tell which directory's file failed with
// ENOEXEC. Returns 0 or the error to report, EACCES when nothing ran but a
// file was found that may not be executed.
int spawn_command(pid_t *child, char **argv, const posix_spawnattr_t *attr)
{
	const char *name = argv[0];
	if (*name == '\0')  // an empty command names no file, not a directory
		return ENOENT;
	if (strchr(name, '/') != nullptr)
		return spawn_file(child, name, argv, attr);
	const char *path = getenv("PATH");
	if (path == nullptr)
		path = "/bin:/usr/bin";
	int found = ENOENT;
	for (const char *dir = path;;) {
		size_t len = strcspn(dir, ":");
		char *file = len == 0 ? path_in(".", 1, name) : path_in(dir, len, name);
		if (file == nullptr)
			return ENOMEM;
		int rc = spawn_file(child, file, argv, attr);
		free(file);
		if (!not_here(rc))
			return rc;
		if (rc == EACCES)
			found = EACCES;
		if (dir[len] == '\0')
			return found;
		dir += len + 1;
	}
}

// Starts the command with the mask of the program's start and the
// dispositions as they are; a spawn, like vfork, copies nothing. -1 when it
// cannot be started, which is a warning: the next event may fare better.
pid_t spawn_hook(char **argv)
{
	posix_spawnattr_t attr;
	if ((errno = posix_spawnattr_init(&attr)) != 0)
		err(1, "posix_spawnattr_init()");
	if ((errno = posix_spawnattr_setsigmask(&attr, &start_mask)) != 0 ||
	    (errno = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK)) != 0)
		err(1, "posix_spawnattr_setsigmask()");
	pid_t child = -1;
	int rc = spawn_command(&child, argv, &attr);
	posix_spawnattr_destroy(&attr);
	if (rc == 0)
		return child;
	warnx("execvp(%s): %s", shown(argv[0], STDERR_FILENO).c_str(), strerror(rc));
	return -1;
}

void wait_for(pid_t child)
{
	while (waitpid(child, nullptr, 0) < 0) {
		if (errno != EINTR)
			err(1, "wait()");
	}
}

}  // namespace

void run_hook(unsigned event, const qelmc_dev_t *dev)
{
	const hook &h = hooks[event];
	if (h.argc == 0)
		return;
	auto **argv = static_cast<char **>(malloc((size_t(h.argc) + 1) * sizeof(char *)));
	if (argv == nullptr)
		err(1, "malloc()");
	for (int i = 0; i < h.argc; i++)
		argv[i] = expand(h.argv[i], i, dev);
	argv[h.argc] = nullptr;

	pid_t child = spawn_hook(argv);
	if (child > 0)
		wait_for(child);

	for (int i = 0; i < h.argc; i++)
		free(argv[i]);
	free(argv);
}
