// `radoz-ode -l` as a whole process against its floor (listing_floor.c), a
// C program that reads the same greeting through the same 64-byte-step
// buffer and writes every line with stdio: both are started afresh for
// each run, as a shell or the completion starts the tool, so the figures
// hold the start-up as well as the listing. It runs in the private mount
// namespace that scripts/process-bench.sh makes, where nothing outside is
// touched: a simulator for each number of devices listens on a socket of
// its own there, and the daemon's socket path is a symbolic link to the
// one in use. So the sizes take turns within each round, and the two
// programs within each size, and a busy spell of the machine slows all
// alike: the medians are set against each other, and so are the sizes.
//
// Usage: process_bench SIMULATOR TOOL FLOOR WORK_DIR
#include <err.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "verdict.h"

extern char **environ;

namespace {

constexpr const char *kSocket = "/var/run/duzed.socket";

struct Size {
	int devices;
	int runs;  // of each program in a round
};

// Few devices take little time, so more runs keep their median steady.
constexpr Size kSizes[] = {{20, 5}, {10000, 1}, {100000, 1}};
constexpr int kRounds = 21;  // odd, as are the runs, for a plain median

struct Programs {
	const char *simulator;
	const char *tool[3];   // radoz-ode -l
	const char *floor[2];
	std::string work;      // for the scenarios and a listing
};

// Medians, in seconds.
struct Figures {
	double tool = 0;
	double floor = 0;
	double greeting = 0;  // the simulator's greeting, read by this program
};

double now()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Starts argv[0] with standard output on out; stdin and stderr are ours.
pid_t spawn(const char *const argv[], int out)
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if (out >= 0)
		posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
	pid_t pid;
	int error = posix_spawn(&pid, argv[0], &actions, nullptr,
	    const_cast<char *const *>(argv), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (error != 0) {
		errno = error;
		err(1, "cannot start %s", argv[0]);
	}
	return pid;
}

int wait_for(pid_t pid)
{
	int status;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			err(1, "waitpid()");
	return status;
}

// The time from the start of argv[0] to its end; a failure ends the
// benchmark, as its time would say nothing.
double timed_run(const char *const argv[], int out)
{
	double start = now();
	int status = wait_for(spawn(argv, out));
	double seconds = now() - start;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
		errx(1, "%s failed (wait status %d)", argv[0], status);
	return seconds;
}

// USB sticks with labels and a file system, as in the library's benchmark.
std::string write_scenario(const std::string &work, int devices)
{
	std::string path = work + "/" + std::to_string(devices) + ".scn";
	FILE *f = fopen(path.c_str(), "w");
	if (!f)
		err(1, "%s", path.c_str());
	for (int i = 0; i < devices; i++)
		fprintf(f, "device dev=/dev/da%d:type=USBDISK:volid=Disk %d:fs=msdosfs\n", i, i);
	if (fclose(f) == EOF)
		err(1, "%s", path.c_str());
	return path;
}

bool socket_present(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct Simulator {
	pid_t pid;
	std::string socket;
};

// A simulator with the devices of the scenario, once it listens on a
// socket of its own, in a directory that also takes its mount points. It
// makes the socket only when it accepts connections; a simulator that
// ends, or does not listen within two minutes, ends the benchmark.
Simulator start_simulator(const char *simulator, const std::string &scenario,
    int devices)
{
	std::string dir = "/var/run/duzed-sim-" + std::to_string(devices);
	if (mkdir(dir.c_str(), 0700) < 0)
		err(1, "%s", dir.c_str());
	Simulator sim{-1, dir + "/duzed.socket"};
	const char *argv[] = {simulator, "-s", sim.socket.c_str(), "-f", scenario.c_str(), nullptr};
	sim.pid = spawn(argv, -1);
	const struct timespec pause = {0, 10 * 1000 * 1000};
	for (int tries = 0; !socket_present(sim.socket); tries++) {
		int status;
		if (waitpid(sim.pid, &status, WNOHANG) == sim.pid)
			errx(1, "the simulator ended before it listened (wait status %d)", status);
		if (tries == 12000) {
			kill(sim.pid, SIGTERM);
			wait_for(sim.pid);
			errx(1, "the simulator did not listen on %s within two minutes",
			    sim.socket.c_str());
		}
		nanosleep(&pause, nullptr);
	}
	return sim;
}

// It removes its socket and its directories as it ends.
void stop_simulator(const Simulator &sim)
{
	kill(sim.pid, SIGTERM);
	wait_for(sim.pid);
}

// Points the daemon's socket path at the simulator's socket.
void serve(const Simulator &sim)
{
	if (unlink(kSocket) < 0 && errno != ENOENT)
		err(1, "%s", kSocket);
	if (symlink(sim.socket.c_str(), kSocket) < 0)
		err(1, "%s", kSocket);
}

int connect_daemon()
{
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		err(1, "socket()");
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	strncpy(addr.sun_path, kSocket, sizeof addr.sun_path - 1);
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0)
		err(1, "connect(%s)", kSocket);
	return fd;
}

// How long the simulator takes to greet a client that reads as fast as it
// can: large reads, nothing done with the bytes, until the closing "=".
double greeting_alone()
{
	static char buf[1 << 16];
	double start = now();
	int fd = connect_daemon();
	char last[3] = {'\n', '\n', '\n'};  // the last bytes read, newest at the end
	while (!(last[0] == '\n' && last[1] == '=' && last[2] == '\n')) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			errx(1, "the simulator ended its greeting early");
		for (ssize_t i = std::max<ssize_t>(0, n - 3); i < n; i++) {
			last[0] = last[1];
			last[1] = last[2];
			last[2] = buf[i];
		}
	}
	double seconds = now() - start;
	close(fd);
	return seconds;
}

size_t count_lines(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "r");
	if (!f)
		err(1, "%s", path.c_str());
	size_t lines = 0;
	for (int c; (c = getc(f)) != EOF;)
		lines += c == '\n';
	fclose(f);
	return lines;
}

// One run into a file, to see that the program lists every device before
// its time is taken.
void check_lines(const std::string &work, const char *const argv[], int devices)
{
	std::string path = work + "/output";
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		err(1, "%s", path.c_str());
	timed_run(argv, fd);
	close(fd);
	size_t lines = count_lines(path);
	if (lines != size_t(devices))
		errx(1, "%s wrote %zu lines for %d devices", argv[0], lines, devices);
}

double median(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	return values[values.size() / 2];
}

// Times of each program at one size, and of the simulator's greeting.
struct Samples {
	std::vector<double> tool, floor, greeting;
};

// A round at one size: the greeting alone, then the two programs in
// turns, one leading in a run and the other in the next. Their output goes
// to /dev/null, so that both pay only for handing it to the system.
void run_round(const Programs &p, const Size &size, int round, int null, Samples &s)
{
	s.greeting.push_back(greeting_alone());
	for (int run = 0; run < size.runs; run++) {
		if ((round + run) % 2 == 0) {
			s.tool.push_back(timed_run(p.tool, null));
			s.floor.push_back(timed_run(p.floor, null));
		} else {
			s.floor.push_back(timed_run(p.floor, null));
			s.tool.push_back(timed_run(p.tool, null));
		}
	}
}

void measure(const Programs &p, Figures (&figures)[std::size(kSizes)])
{
	Simulator sims[std::size(kSizes)];
	for (size_t i = 0; i < std::size(kSizes); i++) {
		int devices = kSizes[i].devices;
		sims[i] = start_simulator(p.simulator, write_scenario(p.work, devices), devices);
		serve(sims[i]);
		check_lines(p.work, p.tool, devices);
		check_lines(p.work, p.floor, devices);
	}
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null < 0)
		err(1, "/dev/null");
	Samples samples[std::size(kSizes)];
	for (int round = 0; round < kRounds; round++)
		for (size_t i = 0; i < std::size(kSizes); i++) {
			serve(sims[i]);
			run_round(p, kSizes[i], round, null, samples[i]);
		}
	close(null);
	for (size_t i = 0; i < std::size(kSizes); i++) {
		stop_simulator(sims[i]);
		figures[i] = {median(samples[i].tool), median(samples[i].floor),
		    median(samples[i].greeting)};
	}
}

void print_row(const Size &size, const Figures &f)
{
	printf("  %7d %5d %12.2f %9.2f %7.2f %12.2f\n", size.devices, kRounds * size.runs,
	    f.tool * 1e3, f.floor * 1e3, f.tool / f.floor, f.greeting * 1e3);
}

// One line for each name in the table above.
void print_legend()
{
	printf("\nWhat the figures mean:\n"
	       "  runs          how many times each program ran; each time is the median\n"
	       "  radoz-ode_ms  radoz-ode -l, from its start to its end, in ms\n"
	       "  floor_ms      the same for the floor, bench/listing_floor.c: a C program that\n"
	       "                reads the same greeting through the same 64-byte-step buffer and\n"
	       "                writes every line with stdio, parsing nothing\n"
	       "  ratio         radoz-ode_ms over floor_ms\n"
	       "  greeting_ms   the simulator's greeting read in large pieces, doing nothing\n"
	       "                else: what the simulator alone takes to greet a client\n");
}

// The simulator plays the daemon, and both programs wait for it alike: its
// greeting is part of both times, as the daemon's is when a user lists.
// Where it is most of the floor's time it narrows the ratio, which is then
// worth reading beside the time the tool takes beyond the floor.
void print_notes(const Figures (&figures)[std::size(kSizes)])
{
	for (size_t i = 0; i < std::size(kSizes); i++) {
		const Figures &f = figures[i];
		if (f.greeting < f.floor / 2)
			continue;
		printf("  note: at %d devices the simulator's own greeting is %.0f%% of the\n"
		       "  floor's time; both programs pay it alike, which narrows the ratio:\n"
		       "  radoz-ode -l takes %.2f ms more than the floor\n", kSizes[i].devices,
		    100 * f.greeting / f.floor, (f.tool - f.floor) * 1e3);
	}
}

void print_targets(const Figures (&figures)[std::size(kSizes)])
{
	Tally tally;
	printf("\nEach figure against its target:\n");
	for (size_t i = 0; i < std::size(kSizes); i++) {
		int devices = kSizes[i].devices;
		verdict(tally, "whole process, " + std::to_string(devices) +
		    " devices: ratio", figures[i].tool / figures[i].floor,
		    devices == 20 ? 1.2 : 1.5);
	}
	// The last two sizes: ten thousand and a hundred thousand devices.
	const Figures &ten = figures[1], &hundred = figures[2];
	char floor_growth[64];
	snprintf(floor_growth, sizeof floor_growth, "; the floor's %.2f",
	    hundred.floor / ten.floor);
	verdict(tally, "whole process, radoz-ode -l time 100000 devices / 10000 devices:",
	    hundred.tool / ten.tool, 11, floor_growth);
	print_tally(tally, "bench, whole processes");
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: process_bench SIMULATOR TOOL FLOOR WORK_DIR\n");
		return 2;
	}
	Programs programs{argv[1], {argv[2], "-l", nullptr}, {argv[3], nullptr}, argv[4]};
	printf("\nWhole processes: radoz-ode -l against its floor, run in turns\n");
	fflush(stdout);
	Figures figures[std::size(kSizes)];
	measure(programs, figures);
	printf("  devices  runs radoz-ode_ms  floor_ms   ratio  greeting_ms\n");
	for (size_t i = 0; i < std::size(kSizes); i++)
		print_row(kSizes[i], figures[i]);
	print_legend();
	print_notes(figures);
	print_targets(figures);
	return 0;
}
