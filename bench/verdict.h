// The verdicts that end each benchmark program's summary: a figure against
// its target (at most a limit), met or missed, and a closing line that
// counts the misses. A miss is reported, never fatal: shared machines are
// noisy, and a run that misses is worth repeating before anything else.
#ifndef BENCH_VERDICT_H
#define BENCH_VERDICT_H

#include <string>

struct Tally {
	int met = 0;
	int missed = 0;
};

// One line: what, the value, the target, more, and whether it was met.
void verdict(Tally &tally, const std::string &what, double value, double limit,
    const std::string &more = "");

// The closing line, beginning with name: all targets met, or how many of
// them were missed.
void print_tally(const Tally &tally, const char *name);

#endif
