/*
 * Makes, connects to and removes Unix-domain stream sockets. listen_unix checks what is at the
 * path, binds and listens on a staging name with the pid in it, then renames it into place. It
 * records the file's device and inode, so that remove_own_socket later unlinks only that same
 * file. connect_unix also serves as a probe that tells a live socket from a stale one.
 */
#include "socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {

static bool fill_address(const std::string &path, sockaddr_un &address)
{
	std::memset(&address, 0, sizeof address);
	address.sun_family = AF_UNIX;
	// sun_path must hold the path and its terminating nul, so the longest accepted path is one
	// byte shorter than sun_path.
	if (path.empty() || path.size() >= sizeof address.sun_path)
		return false;
	std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
	return true;
}

bool set_nonblocking(int fd)
{
	int flags = fcntl(fd, F_GETFL);
	return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

void set_cloexec(int fd)
{
	int flags = fcntl(fd, F_GETFD);
	if (flags != -1)
		fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

static int new_socket()
{
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd != -1)
		set_cloexec(fd);
	return fd;
}

int connect_unix(const std::string &path)
{
	sockaddr_un address;
	if (!fill_address(path, address)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	int fd = new_socket();
	if (fd == -1)
		return -1;
	// errno is saved across close, so the caller sees why connect failed.
	if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
		int saved = errno;
		close(fd);
		errno = saved;
		return -1;
	}
	return fd;
}

// Returns an error text when path holds something that must not be replaced.
static std::string check_existing(const std::string &path)
{
	struct stat st;
	// lstat does not follow symbolic links, so a link to a socket counts as "not a socket".
	if (lstat(path.c_str(), &st) != 0)
		return errno == ENOENT ? "" : path + ": " + std::strerror(errno);
	if (!S_ISSOCK(st.st_mode))
		return path + " exists and is not a socket";
	int fd = connect_unix(path);
	// Any connect failure counts as a stale socket, which the rename in listen_unix then replaces.
	if (fd == -1)
		return ""; // nobody listens: a leftover of an earlier run
	close(fd);
	return path + " is in use by a running daemon";
}

static std::string system_error(const char *what, const std::string &path)
{
	return std::string(what) + "(" + path + "): " + std::strerror(errno);
}

int listen_unix(const std::string &path, socket_file &made, std::string &error)
{
	error = check_existing(path);
	if (!error.empty())
		return -1;
	// For "/tmp/d.sock" and pid 4242 this is "/tmp/d.sock.4242.new". It is longer than path, so
	// its length is checked separately.
	std::string staging = path + "." + std::to_string(getpid()) + ".new";
	sockaddr_un address;
	if (!fill_address(staging, address)) {
		error = path + ": socket path too long";
		return -1;
	}
	int fd = new_socket();
	if (fd == -1) {
		error = system_error("socket", path);
		return -1;
	}
	// Clears a staging file left behind by an earlier process with the same pid.
	unlink(staging.c_str());
	// The file keeps its identity through the rename.
	struct stat st;
	if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
	    lstat(staging.c_str(), &st) != 0 || listen(fd, 64) != 0 ||
	    rename(staging.c_str(), path.c_str()) != 0 || !set_nonblocking(fd)) {
		// Every step, including the rename and set_nonblocking, reports under the same
		// "bind/listen" label.
		error = system_error("bind/listen", path);
		unlink(staging.c_str());
		close(fd);
		return -1;
	}
	made = {st.st_dev, st.st_ino};
	return fd;
}

void remove_own_socket(const std::string &path, const socket_file &made)
{
	struct stat st;
	// Both the device and the inode must match. A file at path with another identity is left
	// alone.
	if (lstat(path.c_str(), &st) == 0 && st.st_dev == made.device && st.st_ino == made.inode)
		unlink(path.c_str());
}

} // namespace sim
