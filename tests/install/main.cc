// The client programs connect to the daemon's fixed socket path under /run,
// so the tests first give the process (and its children) a private /run,
// before gtest or anything else starts a thread.
#include <gtest/gtest.h>

#include "e2e.h"

int main(int argc, char **argv)
{
	e2e::PrivateRun private_run(argc, argv);
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
