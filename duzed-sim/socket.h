// Unix-domain stream sockets for the simulator and its control client.
#pragma once

#include <string>
#include <sys/types.h>

namespace sim {

// The file a listening socket was bound to: a successor may have put its
// own socket at the same path since.
struct socket_file {
	dev_t device = 0;
	ino_t inode = 0;
};

// Listens on path. The socket appears under its name only once it accepts
// connections, so a client that sees the file can connect at once. A
// stale socket file is replaced; a live one, or any other file, is left
// alone and reported. Returns the descriptor, with the file it made in
// made, or -1 with the reason in error.
int listen_unix(const std::string &path, socket_file &made, std::string &error);

// Removes the socket file at path if it is still the one that made names;
// a simulator started on the same path after this one stopped listening
// keeps its own.
void remove_own_socket(const std::string &path, const socket_file &made);

// Connects to path. Returns the descriptor, or -1 with errno set.
int connect_unix(const std::string &path);

bool set_nonblocking(int fd);
void set_cloexec(int fd);

} // namespace sim
