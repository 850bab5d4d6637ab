// What every part of the tool shares: the connection, the type names, the
// usage text and the ways a finished run ends.
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

std::string refusal_text(int code)
{
	if (const char *text = qelmc_errcode_to_str(code))
		return text;
	return "daemon error code " + std::to_string(code);
}

bool on_terminal(int fd)
{
	// isatty sets errno for a file; callers may be about to report theirs.
	int saved = errno;
	static const bool out = isatty(STDOUT_FILENO), err = isatty(STDERR_FILENO);
	errno = saved;
	return fd == STDOUT_FILENO ? out : err;
}

std::string shown(const char *text, int fd)
{
	std::string s = text ? text : "(null)";
	if (on_terminal(fd)) {
		// C0 controls and DEL; bytes from 0x80 up stay, so UTF-8 labels
		// read as they should.
		for (char &c : s)
			if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
				c = '?';
	}
	return s;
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
