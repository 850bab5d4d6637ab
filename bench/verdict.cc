/*
 * Prints one line per figure against its limit, counting met and missed in the shared Tally;
 * print_tally then sums that Tally into the closing line.
 */
#include "verdict.h"

#include <cstdio>

void verdict(Tally &tally, const std::string &what, double value, double limit,
    const std::string &more)
{
	// Equal to the limit counts as met: 2.00 against 2 is met.
	bool met = value <= limit;
	printf("  %s %.2f (target <= %g%s): %s\n", what.c_str(), value, limit,
	    more.c_str(), met ? "met" : "missed");
	// Exactly one counter grows per call, so met plus missed counts the verdicts.
	++(met ? tally.met : tally.missed);
}

void print_tally(const Tally &tally, const char *name)
{
	int total = tally.met + tally.missed;
	if (tally.missed == 0)
		printf("%s: all %d targets met\n", name, total);
	else
		printf("%s: %d of %d targets missed (a noisy machine misses some; "
		       "run again before believing it)\n", name, tally.missed, total);
}
