// When the daemon cannot be reached or turns the tool away, the tool says
// why, in the library's own words, and fails.
#include "tool_test.h"

namespace {

const std::string kConnectFailed =
	"radoz-ode: Fatal error: uconnect(/var/run/duzed.socket): "
	"Error: connect(/var/run/duzed.socket): ";

struct BadGreeting {
	const char *name;
	std::string greeting;
	std::string message;
};

// The bad greeting tests take their greeting as the test's parameter.
class ToolConnectTest : public ToolTest,
			public ::testing::WithParamInterface<BadGreeting> {};

TEST_F(ToolConnectTest, NoDaemonIsAConnectionError)
{
	auto r = run({"-l"});
	EXPECT_EQ(r.err, kConnectFailed + "No such file or directory\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 1);
}

TEST_F(ToolConnectTest, ARefusedConnectionIsAConnectionError)
{
	leave_dead_socket();
	auto r = run({});
	EXPECT_EQ(r.err, kConnectFailed + "Connection refused\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.status, 1);
}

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
