// What the benchmarks share: a socket peer, the bare line reader that the
// library's figures are compared with, and the figures for the summary.
#ifndef BENCH_UTIL_H
#define BENCH_UTIL_H

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

// A connected pair: the daemon's end blocks, the client's end is
// nonblocking and close-on-exec, as the library's connection is.
struct SocketPair {
	int daemon = -1;
	int client = -1;
	SocketPair();
	~SocketPair();
	SocketPair(const SocketPair &) = delete;
	SocketPair &operator=(const SocketPair &) = delete;
};

// Writes all of text to a blocking socket; false when the peer went away.
bool write_all(int fd, const std::string &text);

// Reads lines with the library's buffer rule and does nothing else with
// them: the buffer starts at 64 bytes and grows by 64 only when a line does
// not fit, each read fills the free space, a consumed line is dropped by
// moving the rest to the front.
class LineSplitter {
public:
	explicit LineSplitter(int fd);
	~LineSplitter();
	LineSplitter(const LineSplitter &) = delete;
	LineSplitter &operator=(const LineSplitter &) = delete;
	// The next whole line without its newline; null at the end of input,
	// when reading failed, or when no whole line has arrived and wait is
	// false. With wait, it waits for the line as the library does.
	const char *next_line(bool wait);

private:
	int fd_;
	char *buf_;
	size_t cap_;
	size_t len_ = 0;
	size_t consumed_ = 0;
};

// The daemon's greeting for n USB sticks, up to its "=" line.
std::string device_greeting(int n);

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// Figures the benchmarks leave for the summary, by name; a later run of a
// benchmark overwrites its figures, so the ones reported stay.
std::map<std::string, double> &summary_figures();

#endif
