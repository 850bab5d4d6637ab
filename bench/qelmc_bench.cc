// Throughput of the event parser and of event fetching from a socket peer.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "qelmc_internal.h"

namespace {

const std::string kShortLine = "S:dev=/dev/da0";
// An event line of about 200 bytes, as a mount event with a long path is.
const std::string kLongLine =
    "M:dev=/dev/da0:mntpt=/media/" + std::string(150, 'm') +
    ":fs=msdosfs:volid=HOLIDAY_PHOTOS:type=USBDISK";

void BM_ParseEvent(benchmark::State &state, const std::string &line)
{
	qelmc_t *h = qelmc_alloc_handle();
	for (auto _ : state) {
		parse_event(h, line.c_str());
		benchmark::DoNotOptimize(h->ev.type);
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * int64_t(line.size() + 1));
	qelmc_free_handle(h);
}
BENCHMARK_CAPTURE(BM_ParseEvent, short_line, kShortLine);
BENCHMARK_CAPTURE(BM_ParseEvent, long_line, kLongLine);

// A connected handle whose peer writes batches of event lines.
struct Pair {
	int daemon = -1;
	qelmc_t *h = qelmc_alloc_handle();
	Pair()
	{
		int fds[2];
		socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
		daemon = fds[0];
		fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
		h->sock = fds[1];
		std::string greeting = "+:dev=/dev/da0:type=USBDISK:cmds=mount\n=\n";
		(void)!write(daemon, greeting.data(), greeting.size());
		read_device_list(h);
	}
	~Pair()
	{
		close(daemon);
		close(h->sock);
		qelmc_free_handle(h);
	}
};

void BM_FetchEvent(benchmark::State &state, const std::string &line)
{
	constexpr int kBatch = 32;
	Pair p;
	std::string batch;
	for (int i = 0; i < kBatch; i++)
		batch += line + "\n";
	qelmc_event_t ev;
	int64_t events = 0;
	for (auto _ : state) {
		(void)!write(p.daemon, batch.data(), batch.size());
		while (qelmc_fetch_event(p.h, &ev) == 1)
			events++;
	}
	if (events != state.iterations() * kBatch)
		state.SkipWithError("events were lost");
	state.SetItemsProcessed(events);
	state.SetBytesProcessed(state.iterations() * int64_t(batch.size()));
}
BENCHMARK_CAPTURE(BM_FetchEvent, short_lines, kShortLine);
BENCHMARK_CAPTURE(BM_FetchEvent, long_lines, kLongLine);

}  // namespace
