// A one-shot command that waits for a slow daemon sleeps meanwhile: a wait
// of two seconds costs hardly more processor time than an answer that comes
// at once, on a terminal (where the spinner turns) and off it.
//
// Processor time, unlike elapsed time, does not grow with the machine's
// load, so this one figure is a test. Sanitizers multiply it; there the
// test is skipped.
#include <sys/resource.h>

#include <algorithm>

#include "tool_test.h"

namespace {

using namespace std::chrono_literals;
using Micros = std::chrono::microseconds;

// What a wait of 2 s may cost beyond an immediate answer.
constexpr Micros kAllowance = 10ms;

Micros cpu_time_of_reaped_children()
{
	rusage ru{};
	getrusage(RUSAGE_CHILDREN, &ru);
	auto micros = [](const timeval &tv) { return Micros(tv.tv_sec * 1000000L + tv.tv_usec); };
	return micros(ru.ru_utime) + micros(ru.ru_stime);
}

class WaitCostTest : public ToolTest,
		     public ::testing::WithParamInterface<bool> {
protected:
	void SetUp() override
	{
#ifdef QELMC_SANITIZED
		GTEST_SKIP() << "sanitizers multiply the processor time";
#endif
		ToolTest::SetUp();
	}

	// The processor time of radoz-ode -m, whose mount the daemon answers
	// `delay` after it has received the command.
	Micros mount_cost(std::chrono::milliseconds delay)
	{
		FakeDaemon d(kSocketPath);
		d.greet({"+:dev=/dev/null:type=USBDISK:cmds=mount"})
		    .await_lines(1)
		    .pause(delay)
		    .send("O:mntpt=/media/null\n");
		d.start();
		e2e::RunOptions options;
		options.stderr_terminal = GetParam();
		Micros before = cpu_time_of_reaped_children();
		auto r = run({"-m", "/dev/null"}, options);
		Micros cost = cpu_time_of_reaped_children() - before;
		EXPECT_EQ(r.status, 0) << r.err;
		return cost;
	}
};

TEST_P(WaitCostTest, LongWaitCostsNoMoreThanAnImmediateAnswer)
{
	// The cheapest of a few immediate answers: the cost of everything but
	// the wait, with the noise of a start-up taken out.
	Micros immediate = mount_cost(0ms);
	for (int i = 0; i < 2; i++)
		immediate = std::min(immediate, mount_cost(0ms));
	Micros slow = mount_cost(2000ms);
	RecordProperty("immediate_us", std::to_string(immediate.count()));
	RecordProperty("two_seconds_us", std::to_string(slow.count()));
	EXPECT_LE(slow - immediate, kAllowance)
	    << "an immediate answer cost " << immediate.count() << " µs, a wait of 2 s "
	    << slow.count() << " µs";
}

INSTANTIATE_TEST_SUITE_P(, WaitCostTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool> &info) {
	    return std::string(info.param ? "OnATerminal" : "OffATerminal");
    });

}  // namespace
