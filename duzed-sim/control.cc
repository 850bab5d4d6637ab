/*
 * Sends one request line to the running simulator's control socket and turns its one-line answer
 * into an exit status, printing any error text on stderr.
 */
#include "control.h"

#include "log.h"
#include "socket.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace sim {

// A live simulator answers at once; the bound only keeps a wedged one
// from hanging a script.
constexpr int answer_timeout_ms = 30000;

// Loops because write may take only part of the text; a zero-byte write counts as failure so the
// loop cannot spin forever.
static bool write_all(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}

// Reads one byte at a time so nothing past the newline is consumed; the timeout starts afresh for
// each byte, and end of file before a newline fails.
static bool read_answer(int fd, std::string &answer)
{
	char c;
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		int ready = poll(&p, 1, answer_timeout_ms);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready <= 0)
			return false;
		ssize_t n = read(fd, &c, 1);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		if (c == '\n')
			return true;
		answer += c;
	}
}

int send_control_request(const std::string &control_path, const std::string &request)
{
	int fd = connect_unix(control_path);
	if (fd == -1) {
		warn_line(control_path + ": " + std::strerror(errno));
		return 1;
	}
	std::string answer;
	bool answered = write_all(fd, request + "\n") && read_answer(fd, answer);
	close(fd);
	if (!answered) {
		warn_line(control_path + ": no answer from the simulator");
		return 1;
	}
	if (answer == "ok")
		return 0;
	warn_line(answer.starts_with("error: ") ? answer.substr(7) : answer);
	return 1;
}

} // namespace sim
