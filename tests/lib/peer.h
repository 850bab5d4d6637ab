// The daemon's end of a socket pair whose other end a handle uses as its
// connection: tests write what the daemon says and read what the client wrote.
#ifndef TESTS_LIB_PEER_H
#define TESTS_LIB_PEER_H

#include <string>

#include "qelmc.h"

class Peer {
public:
	Peer();
	~Peer();
	Peer(const Peer &) = delete;
	Peer &operator=(const Peer &) = delete;

	// Hands the client end to h as its nonblocking connection.
	void attach(qelmc_t *h);
	void say(const std::string &bytes);
	// Everything the client has written so far, without waiting.
	std::string heard();
	void hang_up();
	// Closes without reading what the client wrote.
	void vanish();
	// Stops the daemon's output: the client reads end of file but can still write.
	void stop_talking();
	// Stops reading: the client can still read, but its writes fail.
	void stop_listening();
	// Hands the client end to h as a connection it owns and closes.
	void hand_over(qelmc_t *h);

private:
	int daemon_fd_ = -1;
	int client_fd_ = -1;
	std::string heard_;
};

// A fresh handle attached to a peer, freed with it.
struct Connection {
	Connection();
	~Connection();
	qelmc_t *h;
	Peer peer;
	// Says the lines and the end of the list, and reads them as a greeting.
	void greet(const std::string &lines);
};

// Waits until fd is readable, as long as a test waits for one thing.
bool wait_readable(int fd);

#endif
