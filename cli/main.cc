// radoz-ode: command-line client of duzed. Reads the options, checks their
// combination, connects, and then lists the devices, runs the event loop or
// carries out one command.
#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compat.h"
#include "listing_writer.h"
#include "radoz.h"

namespace {

struct options {
	bool listen;        // a valid -L
	bool automount;     // -a
	bool auto_unmount;  // -U
	bool blacklisted;   // -b
	bool list;          // -l
	bool keep_running;  // -r
	oneshot_options oneshot;
};

constexpr struct {
	const char *left;
	const char *right;
} help_rows[] = {
	{"-L <event> <command> [arg ...] ;", "Listen for <event>, and execute <command> every"},
	{"", "time the event is received. Possible events are"},
	{"", "mount, unmount, add, and remove."},
	{"-U <time>", "Auto-unmount. Try to unmount automounted de-"},
	{"", "vices every <time> seconds."},
	{"-V", "Print the version and exit."},
	{"-a [-L ...]", "Automount. Wait for devices added to the sys-"},
	{"", "tem, and mount them."},
	{"-b dev1,dev2,...", "Define a comma-separated list of devices"},
	{"", "and/or volume labels to ignore if the -a option"},
	{"", "is given. Volume labels must be prefixed by"},
	{"", "\"volid=\"."},
	{"-e <device>", "Eject <device>"},
	{"-e <mount point>", "Eject the device mounted on <mount point>"},
	{"-f", "Force operation even if device is busy."},
	{"-i <disk image>", "Create a memory disk to access the given image."},
	{"-l", "List available devices supported by DUZED."},
	{"-m <device>", "Mount <device>"},
	{"-r", "Keep running while DUZED is away, and catch up"},
	{"", "on what changed when it is back."},
	{"-s <device>", "Query storage capacity of <device>"},
	{"-u <device>", "Unmount <device>"},
	{"-u <mount point>", "Unmount <device> mounted on <mount point>"},
	{"-v <speed> <device>", "Set reading <speed> of the CD/DVD <device>"},
};

[[noreturn]] void print_help()
{
	puts("Options:");
	for (const auto &row : help_rows)
		printf("%-*s%s\n", 33, row.left, row.right);
	exit_after_output();
}

// The library's version, which is the tool's: they are one release.
[[noreturn]] void print_version()
{
	puts("radoz-ode " QELMC_VERSION);
	exit_after_output();
}

// Appends the comma-separated items of a -b list; the entries point into the
// argument itself.
void add_to_blacklist(char *list)
{
	char *rest = nullptr;
	for (char *item = strtok_r(list, ",", &rest);
	    item != nullptr && blistsz < MAX_BLISTSZ;
	    item = strtok_r(nullptr, ",", &rest))
		blacklist[blistsz++] = item;
	if (blistsz >= MAX_BLISTSZ)
		warnx("MAX_BLISTSZ (%d) exceeded", static_cast<int>(MAX_BLISTSZ));
}

// Ends in the usage text, after a line that names the problem.
[[noreturn]] __attribute__((format(printf, 1, 2)))
void usage_error(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vwarnx(fmt, ap);
	va_end(ap);
	print_usage();
}

// An optional sign and decimal digits, nothing else: no blanks, no unit, no
// fraction, which a conversion would silently drop.
bool is_whole_number(const char *arg)
{
	if (*arg == '+' || *arg == '-')
		arg++;
	if (*arg == '\0')
		return false;
	for (; *arg != '\0'; arg++)
		if (*arg < '0' || *arg > '9')
			return false;
	return true;
}

// An interval of 0 would retry a busy device without a pause, and a
// negative one would be a sleep of ages.
void set_unmount_time(const char *arg)
{
	long seconds = 0;
	if (is_whole_number(arg)) {
		errno = 0;
		seconds = strtol(arg, nullptr, 10);
		if (errno == ERANGE)
			seconds = 0;
	}
	if (seconds < 1)
		usage_error("Invalid time '%s': it must be a whole number of seconds, 1 or more", arg);
	unmount_time = seconds;
}

// A number beyond the range of the speed sent to the daemon would arrive
// cut to its low bits: 4294967300 would become 4.
void set_speed(const char *arg, oneshot_options &o)
{
	if (!is_whole_number(arg))
		usage_error("Invalid speed '%s': it must be a whole number", arg);
	errno = 0;
	o.speed_value = strtol(arg, nullptr, 10);
	if (errno == ERANGE || o.speed_value > INT_MAX || o.speed_value < INT_MIN)
		usage_error("Invalid speed '%s': out of range", arg);
	o.speed = true;
}

// Leaves optind at the first operand.
void parse_options(int argc, char *argv[], options &o)
{
	int ch;
	while ((ch = getopt(argc, argv, GETOPT_POSIX_PREFIX "L:U:Vab:fimrusehv:l")) != -1) {
		switch (ch) {
		case 'L': parse_hook(argc, argv, &o.listen); break;
		case 'U': set_unmount_time(optarg); o.auto_unmount = true; break;
		case 'V': print_version();
		case 'a': o.automount = true; break;
		case 'b':
			add_to_blacklist(optarg);
			o.blacklisted = true;
			break;
		case 'e': o.oneshot.eject = true; break;
		case 'f': o.oneshot.force = true; break;
		case 'h': print_help();
		case 'i': o.oneshot.image = true; break;
		case 'l': o.list = true; break;
		case 'm': o.oneshot.mount = true; break;
		case 'r': o.keep_running = true; break;
		case 's': o.oneshot.size = true; break;
		case 'u': o.oneshot.unmount = true; break;
		case 'v': set_speed(optarg, o.oneshot); break;
		default: print_usage();
		}
	}
}

// What a one-shot command lacks without its operand; null without a mode
// option.
const char *missing_operand(const oneshot_options &c)
{
	if (c.mount)
		return "-m needs a device";
	if (c.size)
		return "-s needs a device";
	if (c.speed)
		return "-v needs a device";
	if (c.eject)
		return "-e needs a device or mount point";
	if (c.unmount)
		return "-u needs a device or mount point";
	if (c.image)
		return "-i needs a disk image";
	return nullptr;
}

// Ends in the usage text for every combination the synopsis does not allow,
// and for a one-shot command without its operand when no other mode takes
// over: none of them needs the daemon to be found out.
void validate(const options &o, bool has_operand)
{
	const oneshot_options &c = o.oneshot;
	bool device_command = c.eject || c.mount || c.size || c.unmount || c.speed;
	int modes = c.eject + c.image + c.mount + c.size + c.unmount + c.speed;

	if (o.auto_unmount && !o.automount)
		usage_error("-U needs -a");
	if ((o.automount || o.listen) && device_command)
		usage_error("-a and -L cannot be combined with -e, -m, -s, -u or -v");
	if (modes > 1)
		usage_error("Only one of -e, -i, -m, -s, -u and -v at a time");
	if (o.blacklisted && !o.automount)
		usage_error("-b needs -a");
	if (o.keep_running && !o.automount && !o.listen)
		usage_error("-r needs -a or -L");
	if (!o.list && !o.automount && !o.listen && !has_operand) {
		if (const char *lack = missing_operand(c))
			usage_error("%s", lack);
	}
}

// Whether connecting to path finds nothing there, or a socket that nobody
// listens on. The attempt does not wait; a connection that it makes after
// all (a daemon that has just started) is closed at once.
bool nobody_listens(const char *path)
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	(void)fcntl(fd, F_SETFL, O_NONBLOCK);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
	int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
	int why = errno;
	close(fd);
	return rc < 0 && (why == ENOENT || why == ECONNREFUSED);
}

void connect_to_daemon()
{
	handle = qelmc_alloc_handle();
	if (handle == nullptr)
		err(1, "qelmc_alloc_handle()");
	if (qelmc_connect(handle) != -1)
		return;
	warnx("%s", qelmc_errstr(handle));
	// Without a socket in the handle, connecting itself failed, and the
	// reason is asked of the socket path: the message is for people.
	if (qelmc_get_fd(handle) < 0 && nobody_listens(QELMC_SOCKET_PATH)) {
		warnx("Is duzed running? Nothing listens on %s", QELMC_SOCKET_PATH);
		if (const char *stand_in = daemon_stand_in())
			warnx("%s", stand_in);
	}
	exit(1);
}

// On a terminal, fields go through shown(); elsewhere they are copied as
// they are.
void add_field(ListingWriter &out, const char *name, const char *value)
{
	out.add(name);
	if (on_terminal(STDOUT_FILENO))
		out.add(shown(value, STDOUT_FILENO).c_str());
	else
		out.add(value);
}

void print_device(ListingWriter &out, const qelmc_dev_t *d)
{
	if (d->dev != nullptr)
		add_field(out, "dev=", d->dev);
	if (d->volid != nullptr)
		add_field(out, ":volid=", d->volid);
	if (d->fsname != nullptr)
		add_field(out, ":fsname=", d->fsname);
	if (d->mntpt != nullptr)
		add_field(out, ":mntpt=", d->mntpt);
	out.add(":type=");
	out.add(type_name(d->type));
	out.add("\n");
}

// Newest first; devices the daemon reported removed are left out.
[[noreturn]] void list_devices()
{
	ListingWriter out(STDOUT_FILENO);
	int32_t pos = 0;
	for (qelmc_dev_t *d; (d = qelmc_next_dev(handle, &pos, false)) != nullptr;)
		print_device(out, d);
	if (!out.flush())
		err(1, "stdout");
	exit_after_output();
}

}  // namespace

int main(int argc, char *argv[])
{
	options o{};
	parse_options(argc, argv, o);
	validate(o, optind < argc);
	// The listing takes the daemon as it finds it; a listener or an
	// automounter with -r waits for it.
	keep_running = o.keep_running && !o.list;
	if (!keep_running)
		connect_to_daemon();

	if (o.list)
		list_devices();
	if (o.automount || o.listen)
		event_loop(o.automount, o.auto_unmount);
	if (optind >= argc)
		print_usage();
	run_oneshot(argv[optind], o.oneshot);
	return 0;
}
