// What every part of the tool shares: the connection, the type names, the
// usage text and the ways a finished run ends.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compat.h"
#include "radoz.h"

qelmc_t *handle;
pthread_mutex_t handle_mtx = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr struct {
	const char *name;
	uint8_t type;
} type_names[] = {
	{"hdd", QELMC_TYPE_HDD},     {"usbdisk", QELMC_TYPE_USBDISK},
	{"datacd", QELMC_TYPE_DATACD}, {"audiocd", QELMC_TYPE_AUDIOCD},
	{"dvd", QELMC_TYPE_DVD},     {"vcd", QELMC_TYPE_VCD},
	{"svcd", QELMC_TYPE_SVCD},   {"mmc", QELMC_TYPE_MMC},
	{"mtp", QELMC_TYPE_MTP},     {"ptp", QELMC_TYPE_PTP},
};

constexpr const char *usage_synopses[] = {
	"[-r] -L <event> <command> [arg ...] ; [ -L ...]",
	"-a [-r] [-b dev1,dev2,...] [-U <time>] [[-L <event> <command> [arg ...] ; [-L ...]]",
	"{{-e | -u} [-f] | {-m | -s | -v <speed>}} <device>",
	"{-e | -u} [-f] <mount point>",
	"-i <disk image>",
	"-l",
	"-V",
	"[-h]",
};

}  // namespace

const char *type_name(uint8_t type)
{
	for (const auto &row : type_names) {
		if (row.type == type)
			return row.name;
	}
	return "";
}

refusal_text::refusal_text(int code) : text_(qelmc_errcode_to_str(code))
{
	if (text_ == nullptr) {
		snprintf(unknown_, sizeof unknown_, "daemon error code %d", code);
		text_ = unknown_;
	}
}

namespace {

// Asked before main() runs, once, and so before any thread starts.
const bool stdout_on_terminal = isatty(STDOUT_FILENO);
const bool stderr_on_terminal = isatty(STDERR_FILENO);

bool is_control(char c)
{
	// C0 controls and DEL; bytes from 0x80 up stay, so UTF-8 labels read
	// as they should.
	return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

}  // namespace

bool on_terminal(int fd)
{
	return fd == STDOUT_FILENO ? stdout_on_terminal : stderr_on_terminal;
}

shown::shown(const char *text, int fd) : text_(text ? text : "(null)")
{
	if (!on_terminal(fd))
		return;
	const char *first = text_;
	while (*first != '\0' && !is_control(*first))
		first++;
	if (*first == '\0')
		return;  // nothing to replace: the text is shown as it is
	copy_ = strdup(text_);
	if (copy_ == nullptr)
		err(1, "strdup()");
	for (char *c = copy_ + (first - text_); *c != '\0'; c++)
		if (is_control(*c))
			*c = '?';
}

char *path_in(const char *dir, size_t dir_len, const char *name)
{
	size_t name_size = strlen(name) + 1;
	auto *path = static_cast<char *>(malloc(dir_len + 1 + name_size));
	if (path != nullptr) {
		memcpy(path, dir, dir_len);
		path[dir_len] = '/';
		memcpy(path + dir_len + 1, name, name_size);
	}
	return path;
}

void exit_after_output()
{
	if (fflush(stdout) != 0 || ferror(stdout))
		err(1, "stdout");
	exit(0);
}

void print_usage()
{
	int width = 0;
	const char *lead = "Usage: ";
	for (const char *synopsis : usage_synopses) {
		fprintf(stderr, "%-*s%s %s\n", width, lead, "radoz-ode", synopsis);
		width = 7;
		lead = "";
	}
	exit(1);
}
