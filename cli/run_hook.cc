// Running a hook: its words are expanded with the device's data and the
// command runs as a child process, found through PATH with no shell in
// between, while the caller waits.
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat.h"
#include "radoz.h"

namespace {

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

// In the child of vfork, which shares the parent's memory: no stdio, no
// exit handlers, only a write of the reason and _exit.
[[noreturn]] void exec_hook(char **argv, const std::string &failure_prefix)
{
	execvp(argv[0], argv);
	const char *reason = strerror(errno);
	(void)!write(STDERR_FILENO, failure_prefix.data(), failure_prefix.size());
	(void)!write(STDERR_FILENO, reason, strlen(reason));
	(void)!write(STDERR_FILENO, "\n", 1);
	_exit(1);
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

	// Built before the child exists: the child must not allocate.
	const std::string failure_prefix = std::string(program_name()) + ": execvp(" +
	    shown(argv[0], STDERR_FILENO) + "): ";
	pid_t child = vfork();
	if (child < 0)
		err(1, "vfork()");
	if (child == 0)
		exec_hook(argv, failure_prefix);
	wait_for(child);

	for (int i = 0; i < h.argc; i++)
		free(argv[i]);
	free(argv);
}
