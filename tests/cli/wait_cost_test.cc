// A one-shot command that waits for a slow daemon sleeps meanwhile: a wait
// of two seconds costs hardly more processor time than an answer that comes
// at once, on a terminal (where the spinner turns) and off it. So does a
// listener with -r that waits for a daemon that is not there yet.
//
// Processor time, unlike elapsed time, does not grow with the machine's
// load, so this one figure is a test. Sanitizers multiply it; there the
// test is skipped.
#include <sys/resource.h>
#include <signal.h>

#include <algorithm>
#include <thread>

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

	Micros listener_start_cost(std::chrono::milliseconds away);

private:
	int runs_ = 0;
};

TEST_P(WaitCostTest, LongWaitCostsNoMoreThanAnImmediateAnswer)
{
	// The cheapest of a few immediate answers: the cost of everything but
	// the wait, with the noise of a start-up taken out.
	Micros immediate = mount_cost(0ms);
	for (int i = 0; i < 2; i++)
		immediate = std::min(immediate, mount_cost(0ms));
	// Noise only adds to a cost, so the least of up to three waits stands
	// for the wait: a busy machine may burden one, not the spinner's pace.
	Micros slow = mount_cost(2000ms);
	for (int i = 0; i < 2 && slow - immediate > kAllowance; i++)
		slow = std::min(slow, mount_cost(2000ms));
	RecordProperty("immediate_us", std::to_string(immediate.count()));
	RecordProperty("two_seconds_us", std::to_string(slow.count()));
	EXPECT_LE(slow - immediate, kAllowance)
	    << "an immediate answer cost " << immediate.count() << " µs, a wait of 2 s "
	    << slow.count() << " µs";
}

// The processor time of radoz-ode -r -L from its start until its add hook
// has run for the daemon's first event, the daemon coming `away` after the
// tool.
Micros WaitCostTest::listener_start_cost(std::chrono::milliseconds away)
{
	std::string hooks = scratch() + "/hooks" + std::to_string(runs_++);
	FakeDaemon d(kSocketPath);
	d.greet({}).send("+:dev=/dev/da0:type=USBDISK\n");
	if (away == 0ms)
		d.start();
	std::vector<std::string> args = recording_hook("add", hooks, {"%d"});
	args.push_back("-r");
	e2e::RunOptions options;
	options.stderr_terminal = GetParam();
	Micros before = cpu_time_of_reaped_children();
	e2e::Child tool(RADOZ_ODE_PATH, args, options);
	if (away > 0ms) {
		EXPECT_TRUE(tool.await_err("; waiting for duzed"));
		std::this_thread::sleep_for(away);
		d.start();
	}
	EXPECT_EQ(wait_for_records(hooks, 1).size(), 1u);
	kill(tool.pid(), SIGTERM);
	EXPECT_EQ(tool.wait().signal, SIGTERM);
	return cpu_time_of_reaped_children() - before;
}

TEST_P(WaitCostTest, WaitingForTheDaemonCostsNoMoreThanAnImmediateStart)
{
	Micros immediate = listener_start_cost(0ms);
	for (int i = 0; i < 2; i++)
		immediate = std::min(immediate, listener_start_cost(0ms));
	Micros slow = listener_start_cost(3000ms);
	RecordProperty("immediate_us", std::to_string(immediate.count()));
	RecordProperty("three_seconds_us", std::to_string(slow.count()));
	EXPECT_LE(slow - immediate, kAllowance)
	    << "an immediate start cost " << immediate.count() << " µs, a wait of 3 s "
	    << slow.count() << " µs";
}

INSTANTIATE_TEST_SUITE_P(, WaitCostTest, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool> &info) {
	    return std::string(info.param ? "OnATerminal" : "OffATerminal");
    });

}  // namespace
