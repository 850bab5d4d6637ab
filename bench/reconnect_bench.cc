// Connecting again to a restarted daemon that reports every device as it
// was, against a fresh connect to the same daemon. Both read the whole
// greeting over a real socket in every iteration, so the ratio holds on a
// noisy machine.
#include <benchmark/benchmark.h>

#include <err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_util.h"
#include "qelmc_internal.h"

namespace {

// Listens in a directory of its own. Each client hears the greeting, and
// then the daemon hangs up: it restarts between one client and the next.
class RestartingDaemon {
public:
	explicit RestartingDaemon(const std::string &greeting)
	{
		char tmpl[] = "/tmp/qelmc-bench.XXXXXX";
		if (!mkdtemp(tmpl))
			err(1, "mkdtemp()");
		dir_ = tmpl;
		path_ = dir_ + "/duzed.socket";
		struct sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
		listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
		if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
		    listen(listen_fd_, 4) != 0 || pipe(stop_) != 0)
			err(1, "listening at %s", path_.c_str());
		thread_ = std::thread([this, &greeting] { serve(greeting); });
	}
	~RestartingDaemon()
	{
		(void)!write(stop_[1], "", 1);
		thread_.join();
		close(listen_fd_);
		close(stop_[0]);
		close(stop_[1]);
		unlink(path_.c_str());
		rmdir(dir_.c_str());
	}
	const char *path() const { return path_.c_str(); }

private:
	void serve(const std::string &greeting)
	{
		struct pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
		while (poll(fds, 2, -1) >= 0 && !fds[1].revents) {
			int fd = accept(listen_fd_, nullptr, nullptr);
			if (fd < 0)
				continue;
			write_all(fd, greeting);
			close(fd);
		}
	}

	std::string dir_, path_;
	int listen_fd_ = -1;
	int stop_[2] = {-1, -1};
	std::thread thread_;
};

// Fetches until the loss of the connection is reported; false on any
// other failure.
bool fetch_until_loss(qelmc_t *h)
{
	qelmc_event_t ev;
	for (;;) {
		int rc = qelmc_fetch_event(h, &ev);
		if (rc < 0)
			return h->errcode == QELMC_ERR_LOST_CONNECTION;
		if (rc == 0 && !qelmc_pending(h)) {
			struct pollfd p = {h->sock, POLLIN, 0};
			poll(&p, 1, -1);
		}
	}
}

struct Times {
	double connect = -1;  // negative when something failed
	double reconnect = -1;
};

Times connect_and_reconnect(const RestartingDaemon &daemon, int n)
{
	Times t;
	qelmc_t *h = qelmc_alloc_handle();
	Clock::time_point start = Clock::now();
	if (connect_at(h, daemon.path()) == 0 && h->ndevs == uint64_t(n)) {
		t.connect = seconds_since(start);
		if (fetch_until_loss(h)) {
			start = Clock::now();
			// Every device is as it was: nothing to hand out.
			if (reconnect_at(h, daemon.path()) == 0 && !qelmc_pending(h) &&
			    h->ndevs == uint64_t(n))
				t.reconnect = seconds_since(start);
		}
	}
	if (block_of(h)->owns_sock)
		close(h->sock);
	qelmc_free_handle(h);
	return t;
}

void BM_Reconnect(benchmark::State &state)
{
	const int n = int(state.range(0));
	const std::string text = device_greeting(n);
	RestartingDaemon daemon(text);
	double connect = 0, reconnect = 0;
	for (auto _ : state) {
		Times t = connect_and_reconnect(daemon, n);
		if (t.connect < 0 || t.reconnect < 0) {
			state.SkipWithError("a connect or a reconnect failed");
			return;
		}
		connect += t.connect;
		reconnect += t.reconnect;
		state.SetIterationTime(t.reconnect);
	}
	double iterations = double(state.iterations());
	state.counters["connect_ms"] = connect / iterations * 1e3;
	state.counters["ratio"] = reconnect / connect;
	std::string key = "reconnect/" + std::to_string(n);
	summary_figures()[key + "/reconnect"] = reconnect / iterations;
	summary_figures()[key + "/connect"] = connect / iterations;
}
BENCHMARK(BM_Reconnect)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
// One pass at the least, and as many as fit in a second.
BENCHMARK(BM_Reconnect)->Arg(100000)->MinTime(1.0)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
