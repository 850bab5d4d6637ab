// Running a hook: its words are expanded with the device's data and the
// command runs as a child process, found through PATH with no shell in
// between, while the caller waits.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
	std::string text = shown(word.text(), STDERR_FILENO);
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

// The file that execvp would run for `name`: `name` itself when it holds a
// slash, else the first executable regular file of that name along PATH.
std::string find_in_path(const char *name)
{
	if (strchr(name, '/') != nullptr)
		return name;
	const char *path = getenv("PATH");
	std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
	for (size_t from = 0; from <= dirs.size();) {
		size_t to = dirs.find(':', from);
		if (to == std::string::npos)
			to = dirs.size();
		std::string dir = dirs.substr(from, to - from);
		std::string file = (dir.empty() ? "." : dir) + "/" + name;
		struct stat st;
		if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
		    access(file.c_str(), X_OK) == 0)
			return file;
		from = to + 1;
	}
	return "";
}

// A file the system cannot execute is taken for a shell script without a
// "#!" line, as execvp does; some posix_spawnp implementations leave that
// fallback out. Returns posix_spawn's result.
int spawn_as_script(pid_t *child, char **argv, const posix_spawnattr_t *attr)
{
	std::string file = find_in_path(argv[0]);
	if (file.empty())
		return ENOEXEC;
	std::vector<char *> args{const_cast<char *>("sh"), file.data()};
	for (char **a = argv + 1; *a != nullptr; a++)
		args.push_back(*a);
	args.push_back(nullptr);
	return posix_spawn(child, "/bin/sh", nullptr, attr, args.data(), environ);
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
	int rc = posix_spawnp(&child, argv[0], nullptr, &attr, argv, environ);
	if (rc == ENOEXEC)
		rc = spawn_as_script(&child, argv, &attr);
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
