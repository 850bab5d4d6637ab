// A hook command for the tests: appends one line to FILE holding its other
// arguments and then the numbers of the signals it started with blocked,
// all separated by tabs, in a single write. Exits with status 0.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

int main(int argc, char *argv[])
{
	if (argc < 2)
		return 2;
	sigset_t blocked;
	if (sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0)
		return 1;
	std::string line;
	for (int i = 2; i < argc; i++)
		line += std::string(argv[i]) + '\t';
	std::string numbers;
	// The signals every system numbers below 32.
	for (int sig = 1; sig < 32; sig++) {
		if (sigismember(&blocked, sig) == 1)
			numbers += (numbers.empty() ? "" : " ") + std::to_string(sig);
	}
	line += numbers + '\n';
	int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0 || write(fd, line.data(), line.size()) != ssize_t(line.size()))
		return 1;
	return close(fd) == 0 ? 0 : 1;
}
