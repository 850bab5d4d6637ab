// Runs the benchmarks, then says what their figures mean and sets each
// one that has a target against it: the library's time over the bare
// reader's, measured in the same run, a reconnect's time over a fresh
// connect's, and how the times grow with the number of devices. A missed target is reported, not fatal: shared
// machines are noisy, and a run that misses is worth repeating before
// anything else.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_util.h"
#include "verdict.h"

namespace {

bool has(const std::string &key)
{
	return summary_figures().count(key) != 0;
}

double figure(const std::string &key)
{
	return summary_figures()[key];
}

// One line for each name in the table above and in the summary below.
void print_legend()
{
	printf("\nWhat the figures mean:\n"
	       "  bare reader     reads the same bytes through the same 64-byte-step buffer\n"
	       "                  and only splits them into lines: the least any reader does\n"
	       "  ratio           the library's time over the bare reader's, same run\n"
	       "  base_us         the bare reader's time for a batch of 32 event lines, in us\n"
	       "  base_ms         the bare reader's time for the whole device list, in ms\n"
	       "  list_ms         of the library's time, what walking the list and formatting\n"
	       "                  the tool's lines took, in ms\n"
	       "  heap_B_per_dev  heap bytes per device record beyond the texts it holds\n"
	       "  connect_ms      a fresh connect's time, greeting included, in ms; the\n"
	       "                  reconnect's ratio is its own time over this one\n"
	       "  items_per_second, bytes_per_second   lines or events handled per second\n");
}

void print_targets()
{
	Tally tally;
	printf("\nEach figure against its target:\n");
	for (const char *n : {"1000", "10000", "100000"}) {
		std::string key = std::string("listing/") + n;
		if (!has(key + "/lib"))
			continue;
		double ratio = figure(key + "/lib") / figure(key + "/base");
		// The walk formats the lines with stdio, which is not the list's
		// cost: the second figure leaves it out.
		char without[80];
		snprintf(without, sizeof without, "; %.2f without formatting the lines",
		    (figure(key + "/lib") - figure(key + "/walk")) / figure(key + "/base"));
		std::string what = "listing " + std::string(n) + " devices: ratio";
		// A thousand devices take too little time to hold to a target.
		if (std::string(n) == "1000")
			printf("  %s %.2f (no target%s)\n", what.c_str(), ratio, without);
		else
			verdict(tally, what, ratio, 1.5, without);
	}
	if (has("listing/10000/lib") && has("listing/100000/lib"))
		verdict(tally, "listing, library time 100000 devices / 10000 devices:",
		    figure("listing/100000/lib") / figure("listing/10000/lib"), 11);
	for (const char *n : {"10000", "100000"}) {
		std::string key = std::string("reconnect/") + n;
		if (has(key + "/reconnect"))
			verdict(tally, "reconnect, " + std::string(n) +
			    " devices all unchanged: time over a fresh connect's",
			    figure(key + "/reconnect") / figure(key + "/connect"), 1.5);
	}
	if (has("reconnect/10000/reconnect") && has("reconnect/100000/reconnect"))
		verdict(tally, "reconnect, time 100000 devices / 10000 devices:",
		    figure("reconnect/100000/reconnect") / figure("reconnect/10000/reconnect"), 11);
	for (const auto &[key, value] : summary_figures())
		if (key.starts_with("fetch/"))
			verdict(tally, "fetch, lines of " +
			    key.substr(6, key.find('/', 6) - 6) + " bytes: ratio", value, 2);
	if (has("listing/100000/heap") && figure("listing/100000/heap") > 0) {
		double growth = figure("listing/100000/heap");
		double texts = figure("listing/100000/texts");
		printf("  heap for 100000 devices: %.1f MB, texts %.1f MB, "
		       "%.0f bytes per record beyond its texts (no target)\n",
		    growth / 1e6, texts / 1e6, (growth - texts) / 100000);
	}
	print_tally(tally, "bench");
}

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	print_legend();
	print_targets();
	return 0;
}
