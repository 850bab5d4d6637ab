// Unix-domain stream sockets for the simulator and its control client.
#pragma once

#include <string>

namespace sim {

// Listens on path. The socket appears under its name only once it accepts
// connections, so a client that sees the file can connect at once. A
// stale socket file is replaced; a live one, or any other file, is left
// alone and reported. Returns the descriptor, or -1 with the reason in error.
int listen_unix(const std::string &path, std::string &error);

// Connects to path. Returns the descriptor, or -1 with errno set.
int connect_unix(const std::string &path);

bool set_nonblocking(int fd);
void set_cloexec(int fd);

} // namespace sim
