// Reading the daemon's greeting into the device list and listing it as
// `radoz-ode -l` does, against reading and splitting the same lines only.
// Both run in every iteration, so the ratio holds on a noisy machine.
#include <benchmark/benchmark.h>

#include <err.h>
#include <sys/socket.h>
#if defined(__GLIBC__)
#include <malloc.h>  // mallinfo2; other systems report no heap figure
#endif

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "bench_util.h"
#include "listing_writer.h"
#include "qelmc_internal.h"

namespace {

// The daemon's end writes the greeting from its own thread, since the
// greeting is larger than the socket buffer.
class Daemon {
public:
	explicit Daemon(const std::string &text)
	    : writer_([this, &text] { write_all(pair_.daemon, text); }) {}
	~Daemon()
	{
		// A reader that stopped early must not leave the writer blocked.
		shutdown(pair_.client, SHUT_RDWR);
		writer_.join();
	}
	int client() const { return pair_.client; }

private:
	SocketPair pair_;
	std::thread writer_;
};

// The names the tool prints for the type codes.
const char *type_name(uint8_t type)
{
	constexpr const char *kNames[] = {"", "hdd", "usbdisk", "datacd", "audiocd",
	    "", "dvd", "vcd", "svcd", "", "mmc", "mtp", "ptp"};
	return type < std::size(kNames) ? kNames[type] : "";
}

// Newest first, without removed records, one line each as the tool prints
// to a file.
void list_devices(qelmc_t *h, FILE *out)
{
	ListingWriter writer(fileno(out));
	int32_t pos = 0;
	for (qelmc_dev_t *d; (d = qelmc_next_dev(h, &pos, false)) != nullptr;) {
		if (d->dev) {
			writer.add("dev=");
			writer.add(d->dev);
		}
		if (d->volid) {
			writer.add(":volid=");
			writer.add(d->volid);
		}
		if (d->fsname) {
			writer.add(":fsname=");
			writer.add(d->fsname);
		}
		if (d->mntpt) {
			writer.add(":mntpt=");
			writer.add(d->mntpt);
		}
		writer.add(":type=");
		writer.add(type_name(d->type));
		writer.add("\n");
	}
	writer.flush();
}

// Bytes the allocator hands out; 0 where it cannot tell.
size_t heap_in_use()
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
	struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
#else
	return 0;
#endif
}

size_t text_size(const char *s)
{
	return s ? strlen(s) + 1 : 0;
}

// The bytes of the texts the records hold, NULs included.
size_t text_bytes(qelmc_t *h)
{
	size_t total = 0;
	int32_t pos = 0;
	for (qelmc_dev_t *d; (d = qelmc_next_dev(h, &pos, true)) != nullptr;)
		total += text_size(d->dev) + text_size(d->volid) + text_size(d->fsname) +
		    text_size(d->mntpt);
	return total;
}

struct LibraryRun {
	double seconds = -1;  // negative when the greeting was not read
	double listing = 0;   // the part spent walking and formatting
	size_t heap_growth = 0;
	size_t texts = 0;
};

LibraryRun run_library(const std::string &text, FILE *out)
{
	LibraryRun run;
	Daemon daemon(text);
	size_t heap_before = heap_in_use();
	Clock::time_point start = Clock::now();
	qelmc_t *h = qelmc_alloc_handle();
	use_socket(h, daemon.client());
	if (read_device_list(h) == 0) {
		Clock::time_point walk = Clock::now();
		list_devices(h, out);
		run.seconds = seconds_since(start);
		run.listing = seconds_since(walk);
		run.heap_growth = heap_in_use() - heap_before;
		run.texts = text_bytes(h);
	}
	qelmc_free_handle(h);
	return run;
}

// Seconds to read and split the greeting; negative when it was cut short.
double run_baseline(const std::string &text, int n)
{
	Daemon daemon(text);
	Clock::time_point start = Clock::now();
	LineSplitter lines(daemon.client());
	int added = 0;
	for (const char *line; (line = lines.next_line(true)) != nullptr && line[0] != '=';)
		added++;
	double seconds = seconds_since(start);
	return added == n ? seconds : -1;
}

void BM_Listing(benchmark::State &state)
{
	const int n = int(state.range(0));
	const std::string text = device_greeting(n);
	// Like the tool's stdout on a file: fully buffered, the buffer set up
	// before any measurement so it does not count as the list's memory.
	FILE *out = fopen("/dev/null", "w");
	if (!out)
		err(1, "/dev/null");
	static char outbuf[BUFSIZ];
	setvbuf(out, outbuf, _IOFBF, sizeof outbuf);

	double lib = 0, base = 0, listing = 0;
	LibraryRun last;
	for (auto _ : state) {
		double b = run_baseline(text, n);
		last = run_library(text, out);
		if (b < 0 || last.seconds < 0) {
			state.SkipWithError("the greeting was not read whole");
			break;
		}
		base += b;
		lib += last.seconds;
		listing += last.listing;
		state.SetIterationTime(last.seconds);
	}
	fclose(out);
	if (state.error_occurred())
		return;

	double iterations = double(state.iterations());
	double overhead = (double(last.heap_growth) - double(last.texts)) / n;
	state.counters["base_ms"] = base / iterations * 1e3;
	state.counters["list_ms"] = listing / iterations * 1e3;
	state.counters["ratio"] = lib / base;
	state.counters["heap_B_per_dev"] = overhead;

	std::string key = "listing/" + std::to_string(n);
	auto &figures = summary_figures();
	figures[key + "/lib"] = lib / iterations;
	figures[key + "/base"] = base / iterations;
	figures[key + "/walk"] = listing / iterations;
	figures[key + "/heap"] = double(last.heap_growth);
	figures[key + "/texts"] = double(last.texts);
}
BENCHMARK(BM_Listing)->Arg(1000)->Arg(10000)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
// One pass at the least, and as many as fit in a second.
BENCHMARK(BM_Listing)->Arg(100000)->MinTime(1.0)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
