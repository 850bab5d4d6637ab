// The event parser alone, and event fetching from a socket peer against
// reading and splitting the same lines only.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_util.h"
#include "qelmc_internal.h"

namespace {

const std::string kStatusLine = "S:dev=/dev/da0";
const std::string kMountLine = "M:dev=/dev/da0:mntpt=/m";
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
BENCHMARK_CAPTURE(BM_ParseEvent, short_line, kStatusLine);
BENCHMARK_CAPTURE(BM_ParseEvent, long_line, kLongLine);

// A connected handle whose device list knows /dev/da0.
struct Connected {
	SocketPair pair;
	qelmc_t *h = qelmc_alloc_handle();
	Connected()
	{
		use_socket(h, pair.client);
		write_all(pair.daemon, "+:dev=/dev/da0:type=USBDISK:cmds=mount\n=\n");
		read_device_list(h);
	}
	~Connected() { qelmc_free_handle(h); }
};

// Each iteration writes one batch to each peer and times how the library
// hands it out as events and how the bare reader splits it.
void BM_FetchEvent(benchmark::State &state, const std::string &line)
{
	constexpr int kBatch = 32;
	std::string batch;
	for (int i = 0; i < kBatch; i++)
		batch += line + "\n";
	Connected lib;
	SocketPair base_pair;
	LineSplitter base_lines(base_pair.client);

	double lib_s = 0, base_s = 0;
	int64_t events = 0, lines = 0;
	qelmc_event_t ev;
	for (auto _ : state) {
		write_all(lib.pair.daemon, batch);
		Clock::time_point start = Clock::now();
		while (qelmc_fetch_event(lib.h, &ev) == 1)
			events++;
		double lib_batch = seconds_since(start);

		write_all(base_pair.daemon, batch);
		start = Clock::now();
		// Like the library, it reads until nothing more has arrived.
		while (base_lines.next_line(false))
			lines++;
		base_s += seconds_since(start);

		lib_s += lib_batch;
		state.SetIterationTime(lib_batch);
	}
	if (events != state.iterations() * kBatch || lines != events) {
		state.SkipWithError("events were lost");
		return;
	}
	state.SetItemsProcessed(events);
	state.counters["base_us"] = base_s / double(state.iterations()) * 1e6;
	state.counters["ratio"] = lib_s / base_s;
	summary_figures()["fetch/" + std::to_string(line.size()) + "/ratio"] = lib_s / base_s;
}
BENCHMARK_CAPTURE(BM_FetchEvent, short_lines, kMountLine)->UseManualTime();
BENCHMARK_CAPTURE(BM_FetchEvent, long_lines, kLongLine)->UseManualTime();

}  // namespace
