// The tool's fixed socket path lies under /run, so the tests first give the
// process (and the tool, its child) a private /run, before gtest or any
// fake daemon starts a thread.
#include <gtest/gtest.h>

#include "e2e.h"

int main(int argc, char **argv)
{
	e2e::PrivateRun private_run(argc, argv);
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
