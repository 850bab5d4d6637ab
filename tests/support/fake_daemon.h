// A scripted stand-in for duzed: listens on a Unix-domain socket and plays
// a script to every client that connects, recording what each client wrote.
//
//   FakeDaemon d(path);
//   d.greet({"+:dev=/dev/da0:type=USBDISK:cmds=mount"})
//    .reply("O:mntpt=/mnt");       // after the client's first line
//   d.start();
//   ... run the client ...
//   EXPECT_EQ(d.lines(), (std::vector<std::string>{"mount /dev/da0"}));
//
// Scripts are built before start(). Client n plays the n-th script (count
// from 0; next_client() begins the next one); clients beyond the last script
// play the last one again. When its script ends, a client stays connected
// and recorded until it hangs up or the daemon is destroyed.
#ifndef TESTS_SUPPORT_FAKE_DAEMON_H
#define TESTS_SUPPORT_FAKE_DAEMON_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patience.h"

class FakeDaemon {
public:
	// How long a script or a test waits for a client before it gives up.
	static constexpr std::chrono::seconds kPatience = ::kPatience;

	explicit FakeDaemon(std::string path);
	~FakeDaemon();
	FakeDaemon(const FakeDaemon &) = delete;
	FakeDaemon &operator=(const FakeDaemon &) = delete;

	// Script steps, appended to the script being built.
	// The device lines (each without "\n"), then the "=" line, in one write.
	FakeDaemon &greet(const std::vector<std::string> &devices);
	// Exactly these bytes, in one write; add "\n" yourself.
	FakeDaemon &send(std::string bytes);
	// The same bytes one at a time: each byte is written only once the
	// client has read the one before (on Linux; elsewhere after a short
	// pause), so every read of the client finds a single byte. Fails the
	// test when the client reads nothing for kPatience.
	FakeDaemon &trickle(std::string bytes);
	FakeDaemon &pause(std::chrono::milliseconds how_long);
	// Until the client has written n lines in all; fails the test after
	// kPatience or when the client hangs up first.
	FakeDaemon &await_lines(size_t n);
	// Awaits one line more than the script awaited so far, then sends line
	// followed by "\n": one reply per command.
	FakeDaemon &reply(const std::string &line);
	// Closes the connection; later steps are not played.
	FakeDaemon &hang_up();
	// Further steps go to the script of the next client.
	FakeDaemon &next_client();

	// Binds the path (replacing a stale file), listens and accepts clients in
	// a thread of its own.
	void start();

	// Accepts every connection already made, then counts the clients, so a
	// client that has connected and exited is counted too.
	size_t connections();
	// Everything client number `client` wrote so far.
	std::string received(size_t client = 0);
	// The complete lines of received(), without their "\n".
	std::vector<std::string> lines(size_t client = 0);
	// Waits at most kPatience; false on time-out.
	bool wait_for_connections(size_t n);
	bool wait_for_lines(size_t n, size_t client = 0);

	const std::string &path() const { return path_; }

private:
	struct Step {
		enum Kind { kSend, kTrickle, kPause, kAwait, kHangUp } kind;
		std::string bytes;               // kSend, kTrickle
		std::chrono::milliseconds pause; // kPause
		size_t lines;                    // kAwait
	};
	using Script = std::vector<Step>;
	struct Client;
	enum class Pumped { kDone, kTimedOut, kHungUp, kStopped };

	Script &building();
	void accept_loop();
	void accept_pending();
	void serve(Client *c, const Script *script, size_t number);
	bool play(Client *c, const Step &step, size_t number);
	template <typename Done>
	Pumped pump(Client *c, std::chrono::steady_clock::time_point deadline,
	    Done done);
	bool write_all(Client *c, const std::string &bytes);
	bool write_bytewise(Client *c, const std::string &bytes);
	size_t lines_of(const Client *c) const;

	std::string path_;
	std::vector<Script> scripts_;
	size_t awaited_ = 0;  // lines the script being built awaits so far
	int listen_fd_ = -1;
	int stop_pipe_[2] = {-1, -1};
	std::thread acceptor_;
	std::mutex mu_;
	std::condition_variable changed_;
	std::vector<std::unique_ptr<Client>> clients_;
};

#endif
