// The socket loop: one poll() over the daemon socket, the control socket
// and every client, with the hot-plug script's timer as its time-out.
#pragma once

#include "commands.h"
#include "scenario.h"

#include <string>
#include <vector>

namespace sim {

struct server_config {
	std::string socket_path;
	std::string control_path; // empty: no control socket
	bool refuse = false;      // greet every client with the permission refusal
	bool verbose = false;     // log each command and event to stderr
};

// Serves until SIGINT, SIGTERM or SIGHUP and removes its sockets then.
// Returns the exit status.
int run_server(daemon_state &state, std::vector<scheduled_change> changes,
               const server_config &config);

} // namespace sim
