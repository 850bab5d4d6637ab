// Runs the benchmarks, then prints the figures to check against the
// targets: the library's time over the bare reader's, measured in the same
// run, and the list's memory beyond its texts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_util.h"

namespace {

bool has(const std::string &key)
{
	return summary_figures().count(key) != 0;
}

double figure(const std::string &key)
{
	return summary_figures()[key];
}

void print_summary()
{
	printf("\nSummary (library time / bare reader time, same run):\n");
	for (const char *n : {"1000", "10000", "100000"}) {
		std::string key = std::string("listing/") + n;
		// The walk formats the lines with stdio, which is not the list's
		// cost: the second figure leaves it out.
		if (has(key + "/lib"))
			printf("  listing %6s devices: ratio %.2f%s, %.2f without formatting the lines\n", n,
			    figure(key + "/lib") / figure(key + "/base"),
			    std::string(n) == "1000" ? "" : " (target <= 1.5)",
			    (figure(key + "/lib") - figure(key + "/walk")) / figure(key + "/base"));
	}
	if (has("listing/10000/lib") && has("listing/100000/lib"))
		printf("  listing 100000/10000 library time: %.1f (target <= 11)\n",
		    figure("listing/100000/lib") / figure("listing/10000/lib"));
	for (const auto &[key, value] : summary_figures())
		if (key.starts_with("fetch/"))
			printf("  fetch, lines of %s bytes: ratio %.2f (target <= 2)\n",
			    key.substr(6, key.find('/', 6) - 6).c_str(), value);
	if (has("listing/100000/heap") && figure("listing/100000/heap") > 0) {
		double growth = figure("listing/100000/heap");
		double texts = figure("listing/100000/texts");
		printf("  heap for 100000 devices: %.1f MB, texts %.1f MB, "
		       "%.0f bytes per record beyond its texts\n",
		    growth / 1e6, texts / 1e6, (growth - texts) / 100000);
	}
}

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	print_summary();
	return 0;
}
