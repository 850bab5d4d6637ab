/*
 * Turns the command line into an options value. The loop reads arguments that start with '-' and
 * matches each against a table of short and long names; the table writes through member pointers,
 * either a string value or a boolean flag. A long option also takes "--name=value"; otherwise a
 * string option takes the next argument. After "--" or the first word that is not an option, the
 * rest must be one "add" or "remove" request for the control socket. Help, version and every
 * mistake end the process at once.
 */
#include "options.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace sim {

namespace {

// In each table entry exactly one of value and flag is set, and parse_option chooses its path by
// testing flag.
struct option_def {
	std::string_view short_name;
	std::string_view long_name;
	std::string options::*value; // null: a flag
	bool options::*flag;
};

// The empty short name of --print-scenario never matches, because parse_option only sees arguments
// of two or more characters. -h and -V are handled before this table is searched.
const std::array<option_def, 8> option_table{{
	{"-s", "--socket", &options::socket_path, nullptr},
	{"-f", "--scenario", &options::scenario_path, nullptr},
	{"-d", "--mount-dir", &options::mount_dir, nullptr},
	{"-c", "--control", &options::control_path, nullptr},
	{"-n", "--node-dir", &options::node_dir, nullptr},
	{"-r", "--refuse", nullptr, &options::refuse},
	{"-v", "--verbose", nullptr, &options::verbose},
	{"", "--print-scenario", nullptr, &options::print_scenario},
}};

constexpr const char *usage_text =
	"usage: duzed-sim [-r] [-v] [-s socket] [-f scenario] [-d mount-dir] [-c control-socket]\n"
	"                 [-n node-dir]\n"
	"       duzed-sim -c control-socket add dev=PATH:type=TYPE[:key=value...]\n"
	"       duzed-sim -c control-socket remove PATH\n"
	"       duzed-sim --print-scenario\n";

constexpr const char *help_text =
	"Simulates the duzed device daemon on a Unix-domain socket.\n"
	"\n"
	"  -s, --socket PATH      listen on PATH (default /var/run/duzed.socket)\n"
	"  -f, --scenario FILE    read the device set and hot-plug script from FILE\n"
	"                         (default: the built-in set, see --print-scenario)\n"
	"  -d, --mount-dir DIR    make mount points under DIR (default: duzed-media\n"
	"                         in the directory of the socket)\n"
	"  -c, --control PATH     accept hot-plug requests on the socket PATH; with\n"
	"                         'add' or 'remove', send one to a running simulator\n"
	"  -n, --node-dir DIR     make each device's node in DIR, which stands for\n"
	"                         /dev, before reporting the device\n"
	"  -r, --refuse           refuse every client with the permission error\n"
	"  -v, --verbose          log every command, reply and event to stderr\n"
	"      --print-scenario   print the built-in scenario and exit\n"
	"  -V, --version          print the version and exit\n"
	"  -h, --help             print this help and exit\n";

} // namespace

[[noreturn]] static void usage()
{
	std::fputs(usage_text, stderr);
	std::exit(1);
}

[[noreturn]] static void help()
{
	std::fputs(usage_text, stdout);
	std::fputs(help_text, stdout);
	std::exit(0);
}

[[noreturn]] static void version()
{
	// The version is joined by string-literal concatenation, so DUZED_SIM_VERSION has to expand to
	// a string literal.
	std::puts("duzed-sim " DUZED_SIM_VERSION);
	std::exit(0);
}

// Handles argv[at] and its value; returns the index of the next argument.
static int parse_option(int argc, char **argv, int at, options &o)
{
	std::string_view arg = argv[at];
	if (arg == "-h" || arg == "--help")
		help();
	if (arg == "-V" || arg == "--version")
		version();
	std::string_view inline_value;
	bool has_inline_value = false;
	// Only long options split at '='. "--socket=/tmp/a" looks up "--socket" with the value
	// "/tmp/a", but "-s=/tmp/a" is looked up whole and fails.
	if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
		inline_value = arg.substr(eq + 1);
		arg = arg.substr(0, eq);
		has_inline_value = true;
	}
	for (const auto &def : option_table) {
		if (arg != def.short_name && arg != def.long_name)
			continue;
		if (def.flag && !has_inline_value) {
			o.*def.flag = true;
			return at + 1;
		}
		// A flag given an inline value, such as "--verbose=1", falls through to the error.
		if (def.flag)
			break;
		if (has_inline_value) {
			o.*def.value = inline_value;
			return at + 1;
		}
		// A string option given as the last argument has no value and is an error.
		if (at + 1 >= argc)
			break;
		// The next argument is taken as it is, even when it starts with '-': "-s -v" sets the
		// socket path to "-v".
		o.*def.value = argv[at + 1];
		return at + 2;
	}
	std::fprintf(stderr, "duzed-sim: bad option or missing value: %s\n", argv[at]);
	usage();
}

// "add FIELDS" or "remove PATH", for the simulator behind the control socket.
static void parse_request(int argc, char **argv, int at, options &o)
{
	std::string_view action = argv[at];
	// Exactly one argument must follow the action, and -c must have come first. For example, "-c
	// ctl add dev=/dev/da1:type=HDD" gives the request "add dev=/dev/da1:type=HDD".
	if ((action != "add" && action != "remove") || argc - at != 2 || o.control_path.empty())
		usage();
	o.request = std::string(action) + " " + argv[at + 1];
}

options parse_options(int argc, char **argv)
{
	options o;
	int at = 1;
	while (at < argc) {
		std::string_view arg = argv[at];
		if (arg == "--") {
			at++;
			break;
		}
		// A lone "-" also ends the options; parse_request then reads it as an action and rejects
		// it.
		if (arg.size() < 2 || arg[0] != '-')
			break;
		at = parse_option(argc, argv, at, o);
	}
	if (at < argc)
		parse_request(argc, argv, at, o);
	// The default path is not empty, so this only catches "-s ''" or "--socket=".
	if (o.socket_path.empty())
		usage();
	return o;
}

} // namespace sim
