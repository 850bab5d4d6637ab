// The simulator's command line where it ends at once: the version.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_harness.h"

using namespace simtest;

namespace {

using Args = std::vector<std::string>;

// Read when it comes, as -h is: later arguments are not looked at, and no
// socket is made.
TEST(SimOptionsTest, VersionGoesToStandardOutput)
{
	for (const Args &args : {Args{"-V"}, Args{"--version"},
		 Args{"-s", "/nonexistent/duzed.socket", "-V", "--bogus"}}) {
		SCOPED_TRACE(::testing::PrintToString(args));
		e2e::RunResult r = e2e::run(sim_program(), args);
		EXPECT_EQ(r.out, "duzed-sim " PROJECT_VERSION_TEXT "\n");
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(r.status, 0);
	}
	e2e::RunResult help = e2e::run(sim_program(), {"-h"});
	EXPECT_NE(help.out.find("\n  -V, --version "), std::string::npos) << help.out;
}

}  // namespace
