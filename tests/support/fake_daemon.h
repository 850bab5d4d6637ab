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
//
// Its waits give up once nothing has made progress (progress.h) for
// kPatience; while it lives, every connection it accepts and every byte it
// receives is progress for every wait.
#ifndef TESTS_SUPPORT_FAKE_DAEMON_H
#define TESTS_SUPPORT_FAKE_DAEMON_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patience.h"
#include "progress.h"

class FakeDaemon {
public:
	// How long a script or a test waits for a client while nothing makes
	// progress, before it gives up.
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
	// Until the client has written n lines in all; fails the test when
	// nothing makes progress for kPatience, or when the client hangs up
	// first.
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
	// Hangs up on every client and stops listening, as a daemon that ends;
	// the path is free for another FakeDaemon. What the clients wrote stays
	// readable. Once stopped, it does not start again.
	void stop();

	// Accepts every connection already made, then counts the clients, so a
	// client that has connected and exited is counted too.
	size_t connections();
	// Everything client number `client` wrote so far.
	std::string received(size_t client = 0);
	// The complete lines of received(), without their "\n".
	std::vector<std::string> lines(size_t client = 0);
	// Wait as long as progress is made; false once nothing has made any for
	// kPatience.
	bool wait_for_connections(size_t n);
	bool wait_for_lines(size_t n, size_t client = 0);
	// The bytes received from all clients so far; any thread may ask.
	std::uint64_t bytes_received() const { return bytes_received_; }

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
	template <typename Limit, typename Done>
	Pumped pump(Client *c, Limit limit, Done done);
	template <typename Ready>
	bool wait_until(Ready ready);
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
	std::atomic<std::uint64_t> bytes_received_{0};
	std::atomic<std::uint64_t> accepted_{0};
	// Last, so that it goes first.
	progress::Watch watch_{[this] { return accepted_ + bytes_received_; }};
};

#endif
