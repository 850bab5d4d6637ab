// A hook command for the tests: appends one line to FILE holding its other
// arguments separated by tabs, in a single write so that hooks of several
// listeners never interleave. Exits with status 0.
#include <fcntl.h>
#include <unistd.h>

#include <string>

int main(int argc, char *argv[])
{
	if (argc < 2)
		return 2;
	std::string line;
	for (int i = 2; i < argc; i++) {
		if (i > 2)
			line += '\t';
		line += argv[i];
	}
	line += '\n';
	int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0 || write(fd, line.data(), line.size()) != ssize_t(line.size()))
		return 1;
	return close(fd) == 0 ? 0 : 1;
}
