// The simulator's command line.
#pragma once

#include <string>

namespace sim {

struct options {
	std::string socket_path = "/var/run/duzed.socket";
	std::string scenario_path; // empty: the built-in device set
	std::string mount_dir;     // empty: "duzed-media" beside the socket
	std::string control_path;  // empty: no control socket
	std::string node_dir;      // empty: no device nodes
	bool refuse = false;
	bool verbose = false;
	bool print_scenario = false;
	std::string request; // "add FIELDS" or "remove PATH" for a running simulator
};

// Reads the command line. Prints the help and exits after -h, the version
// after -V; prints the usage and exits with status 1 on a mistake.
options parse_options(int argc, char **argv);

} // namespace sim
