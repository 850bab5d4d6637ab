// Hot-plug requests from a second invocation to a running simulator.
#pragma once

#include <string>

namespace sim {

// Sends one request line ("add FIELDS" or "remove PATH") to the control
// socket and waits for the answer. Returns the exit status: 0 for "ok".
int send_control_request(const std::string &control_path, const std::string &request);

} // namespace sim
