// Device labels are chosen by whoever formats a stick: on a terminal the
// tool shows their control characters as '?', so that plugging in a stick
// cannot rewrite the user's screen; in a file or pipe every byte stays, and
// hooks always get the label as it is.
#include "tool_test.h"

namespace {

// Sets the window title and clears the screen, on terminals that obey.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J\x7f";
const std::string kShown = "?]0;owned??[2J?";

class LabelsTest : public ToolTest {
protected:
	static e2e::RunOptions on_terminal()
	{
		e2e::RunOptions options;
		options.stderr_terminal = true;
		options.stdout_terminal = true;
		return options;
	}
};

TEST_F(LabelsTest, ListingShowsControlCharactersOnlyOnATerminal)
{
	daemon.greet({"+:dev=/dev/da0:type=USBDISK:volid=" + kHostile + ":fs=msdos\x1b" +
		      ":mntpt=/media/\x1b[2J"});
	daemon.start();
	const std::string tail = ":type=usbdisk\n";
	auto piped = run({"-l"});
	EXPECT_EQ(piped.out, "dev=/dev/da0:volid=" + kHostile + ":fsname=msdos\x1b:mntpt=/media/\x1b[2J" + tail);
	auto shown = run({"-l"}, on_terminal());
	EXPECT_EQ(shown.err, "dev=/dev/da0:volid=" + kShown + ":fsname=msdos?:mntpt=/media/?[2J" + tail);
	EXPECT_EQ(shown.status, 0);
}

// The warning comes from the library while a one-shot command waits.
TEST_F(LabelsTest, WarningsShowControlCharactersOnlyOnATerminal)
{
	daemon.greet({"+:dev=/dev/null:type=USBDISK:cmds=mount"})
	    .await_lines(1)
	    .send("U:dev=/dev/" + kHostile + "\nO:mntpt=/media/null\n");
	daemon.start();
	auto piped = run({"-m", "/dev/null"});
	EXPECT_EQ(piped.err, "radoz-ode: Unknown device /dev/" + kHostile + "\n");
	EXPECT_EQ(piped.status, 0);
	auto shown = run({"-m", "/dev/null"}, on_terminal());
	EXPECT_NE(shown.err.find("radoz-ode: Unknown device /dev/" + kShown + "\n"), std::string::npos)
	    << shown.err;
	EXPECT_EQ(shown.err.find('\x1b'), std::string::npos);
	EXPECT_EQ(shown.status, 0);
}

TEST_F(LabelsTest, HooksGetTheLabelAsItIs)
{
	daemon.greet({}).send("+:dev=/dev/da0:type=USBDISK:volid=" + kHostile + "\n");
	daemon.start();
	std::string file = scratch() + "/records";
	auto listener = start(recording_hook("add", file, {"%l"}), on_terminal());
	EXPECT_EQ(wait_for_records(file, 1), (std::vector<std::vector<std::string>>{{"add", kHostile}}));
}

}  // namespace
