// When the daemon cannot be reached or turns the tool away, the tool says
// why, in the library's own words, and fails.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tool_test.h"

namespace {

const std::string kConnectFailed =
	"radoz-ode: Fatal error: uconnect(/var/run/duzed.socket): "
	"Error: connect(/var/run/duzed.socket): ";

// What follows when nothing listens on the socket.
#if defined(__linux__)
const std::string kStandIn =
	"radoz-ode: On Linux, duzed-sim(1) plays the daemon; 'make try' opens a shell beside it\n";
#else
const std::string kStandIn;
#endif
const std::string kNobodyListens =
	"radoz-ode: Is duzed running? Nothing listens on /var/run/duzed.socket\n" + kStandIn;

struct BadGreeting {
	const char *name;
	std::string greeting;
	std::string message;
};

// The bad greeting tests take their greeting as the test's parameter.
class ToolConnectTest : public ToolTest,
			public ::testing::WithParamInterface<BadGreeting> {};

TEST_F(ToolConnectTest, NoDaemonIsAConnectionErrorWithAHint)
{
	auto r = run({"-l"});
	EXPECT_EQ(r.err, kConnectFailed + "No such file or directory\n" + kNobodyListens);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 1);
}

// The socket file stays after its daemon has gone, whether it ever listened
// or not.
TEST_F(ToolConnectTest, ARefusedConnectionIsAConnectionErrorWithAHint)
{
	for (bool listened : {false, true}) {
		SCOPED_TRACE(listened ? "listened" : "only bound");
		leave_dead_socket(listened);
		auto r = run({});
		EXPECT_EQ(r.err, kConnectFailed + "Connection refused\n" + kNobodyListens);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.status, 1);
		unlink(kSocketPath.c_str());
	}
}

// Another reason to fail says nothing about whether a daemon runs.
TEST_F(ToolConnectTest, ALoopOfLinksIsAConnectionErrorWithoutAHint)
{
	ASSERT_EQ(symlink(kSocketPath.c_str(), kSocketPath.c_str()), 0) << std::strerror(errno);
	auto r = run({"-l"});
	EXPECT_EQ(r.err, kConnectFailed + std::strerror(ELOOP) + "\n");
	EXPECT_EQ(r.status, 1);
}

// A daemon that is there but turns the tool away, or hangs up in its
// greeting, is running: no hint follows the library's message.
TEST_P(ToolConnectTest, BadGreetingEndsTheToolWithTheLibrarysMessage)
{
	daemon.send(GetParam().greeting).hang_up();
	daemon.start();
	auto r = run({"-l"});
	EXPECT_EQ(r.err, "radoz-ode: " + GetParam().message + "\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(, ToolConnectTest, ::testing::Values(
	BadGreeting{"Refused", "E:code=258\n", "Error: Permission denied"},
	BadGreeting{"OtherError", "E:code=262\n", "Error: Unexpected event (69) received"},
	BadGreeting{"Reply", "O\n", "Error: Unexpected event (79) received"},
	BadGreeting{"RemovalBeforeTheEnd", "+:dev=/dev/da0:type=USBDISK\n-:dev=/dev/da0\n=\n",
	    "Error: Unexpected event (45) received"},
	BadGreeting{"DuplicateDevice",
	    "+:dev=/dev/da0:type=USBDISK\n+:dev=/dev/da0:type=USBDISK\n=\n",
	    "parse_event(): add_device(): "},
	BadGreeting{"CutShortInALine", "+:dev=/dev/da0:type=USBDISK\n+:dev=/dev/da1",
	    "Error: read_event(): Lost connection to DUZED"},
	BadGreeting{"CutShortBeforeTheEnd", "+:dev=/dev/da0:type=USBDISK\n",
	    "Error: read_event(): Lost connection to DUZED"},
	BadGreeting{"Nothing", "", "Error: read_event(): Lost connection to DUZED"}),
	[](const auto &info) { return std::string(info.param.name); });

}  // namespace
