// Stop signals for the poll loop.
#pragma once

namespace sim {

// SIGINT, SIGTERM and SIGHUP make the returned descriptor readable, so
// the loop notices them without a race between its check and its wait.
// SIGPIPE is ignored: a client that goes away must not end the daemon.
// Returns -1 with errno set when the pipe cannot be made.
int catch_stop_signals();

} // namespace sim
