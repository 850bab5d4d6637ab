// A daemon that misbehaves: lines in single bytes, lines of a megabyte,
// binary bytes and NULs, a connection that ends at any byte, events about
// devices nobody knows, replies nobody asked for and error codes that are
// no codes. Whatever it sends, the tool ends with its command's result or
// with a message and status 1: never by a signal, never hanging, never
// leaking, never with status 0 for a failure.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tool_test.h"

namespace {

using Records = std::vector<std::vector<std::string>>;

// Character special files stand in for device nodes.
const std::vector<std::string> kDevices = {
	"+:dev=/dev/null:type=USBDISK:cmds=mount,unmount,eject,size:volid=STICK",
	"+:dev=/dev/zero:type=DVD:cmds=eject,speed:mntpt=/media/dvd",
	"+:dev=/dev/fd0:type=FLOPPY",
};

// The listing of kDevices: newest first.
const std::string kListing =
	"dev=/dev/fd0:volid=/dev/fd0:type=\n"
	"dev=/dev/zero:volid=DVD:mntpt=/media/dvd:type=dvd\n"
	"dev=/dev/null:volid=STICK:type=usbdisk\n";

const std::string kLost = "radoz-ode: Error: read_event(): Lost connection to DUZED\n";

std::string greeting_of(const std::vector<std::string> &devices)
{
	std::string text;
	for (const auto &line : devices)
		text += line + "\n";
	return text + "=\n";
}

// Every byte value but the newline and NUL, from 0xff down: the first
// field matches no keyword, and a ':' in the middle starts another one.
std::string binary_bytes()
{
	std::string text;
	for (int b = 0xff; b > 0; b--)
		if (b != '\n')
			text += char(b);
	return text;
}

// The same without ':', so it stays inside one field's value.
std::string binary_value()
{
	std::string text = binary_bytes();
	std::erase(text, ':');
	return text;
}

const std::string kBinary = binary_bytes();
const std::string kBinaryValue = binary_value();

// The whole of a literal, NULs included.
template <size_t N>
std::string bytes(const char (&literal)[N])
{
	return std::string(literal, N - 1);
}

// A long text cut for a failure message.
std::string head(const std::string &text)
{
	if (text.size() <= 400)
		return text;
	return text.substr(0, 400) + "... (" + std::to_string(text.size()) + " bytes)";
}

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos;
	    at = text.find(what, at + what.size()))
		n++;
	return n;
}

// The tool ended by itself, with this status, and no sanitizer spoke.
void expect_end(const e2e::RunResult &r, int status)
{
	EXPECT_EQ(r.signal, 0);
	EXPECT_EQ(r.status, status) << "stderr: " << head(r.err);
	EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << head(r.err);
}

// What the tool must show in the end: its output and either the whole of
// standard error or how it ends.
struct Outcome {
	int status;
	std::string out;
	std::string err;      // the whole of standard error, unless tail_only
	bool tail_only{};     // err is only its last part (warnings may precede)
};

void expect_outcome(const e2e::RunResult &r, const Outcome &o)
{
	expect_end(r, o.status);
	EXPECT_TRUE(r.out == o.out) << "stdout: " << head(r.out) << "\nwanted: " << head(o.out);
	if (o.tail_only)
		EXPECT_TRUE(r.err.ends_with(o.err)) << "stderr: " << head(r.err)
		    << "\nwanted at its end: " << o.err;
	else
		EXPECT_TRUE(r.err == o.err) << "stderr: " << head(r.err)
		    << "\nwanted: " << head(o.err);
}

const Outcome kMounted{0, "", ""};
const Outcome kBusy{1, "", "radoz-ode: Error: Device busy\n"};
const Outcome kLostConnection{1, "", kLost, true};

class HostileTest : public ToolTest {
protected:
	std::string record_file() { return scratch() + "/records"; }
};

TEST_F(HostileTest, GreetingCutAtEveryByteIsALostConnection)
{
	const std::string greeting = greeting_of(kDevices);
	for (size_t cut = 0; cut <= greeting.size(); cut++) {
		SCOPED_TRACE("the greeting cut after " + std::to_string(cut) + " of " +
		    std::to_string(greeting.size()) + " bytes");
		FakeDaemon d(kSocketPath);
		d.send(greeting.substr(0, cut)).hang_up();
		d.start();
		auto r = run({"-l"});
		if (cut < greeting.size())
			expect_outcome(r, {1, "", kLost});
		else
			expect_outcome(r, {0, kListing, ""});
	}
}

TEST_F(HostileTest, AnswerCutAtEveryByteIsALostConnection)
{
	struct Case {
		const char *command;
		std::string answer;
		Outcome whole;  // once the whole answer has come before the close
	} cases[] = {
		{"-m", "O:mntpt=/m\n", kMounted},
		{"-m", "E:code=260\n", kBusy},
		{"-m", "U:dev=/dev/zero\nM:dev=/dev/gone:mntpt=/x\nO:mntpt=/media/null\n",
		 {0, "", "radoz-ode: Unknown device /dev/gone\n"}},
		{"-s", "O:mediasize=8:used=3:free=5\n", {0, "size=8:used=3:free=5\n", ""}},
	};
	for (const Case &k : cases) {
		for (size_t cut = 0; cut <= k.answer.size(); cut++) {
			SCOPED_TRACE("\"" + k.answer + "\" cut after " + std::to_string(cut) + " bytes");
			FakeDaemon d(kSocketPath);
			d.greet(kDevices).await_lines(1).send(k.answer.substr(0, cut)).hang_up();
			d.start();
			auto r = run({k.command, "/dev/null"});
			expect_outcome(r, cut < k.answer.size() ? kLostConnection : k.whole);
			EXPECT_EQ(d.lines(), std::vector<std::string>{std::string(k.command) == "-m"
			    ? "mount /dev/null" : "size /dev/null"});
		}
	}
}

TEST_F(HostileTest, GreetingOneByteAtATime)
{
	daemon.trickle(greeting_of(kDevices));
	daemon.start();
	expect_outcome(run({"-l"}), {0, kListing, ""});
}

TEST_F(HostileTest, AnswerOneByteAtATime)
{
	struct Case {
		std::vector<std::string> args;
		std::string answer;
		Outcome outcome;
	} cases[] = {
		{{"-m", "/dev/null"}, "O:mntpt=/media/da0\n", kMounted},
		{{"-m", "/dev/null"}, "E:code=257\n", {1, "", "radoz-ode: Error: Device already mounted\n"}},
		{{"-m", "/dev/null"}, "V:dev=/dev/zero:speed=4\nM:dev=/dev/gone:mntpt=/x\nO:mntpt=/m\n",
		 {0, "", "radoz-ode: Unknown device /dev/gone\n"}},
		{{"-s", "/dev/null"}, "O:mediasize=100:used=40:free=60\n", {0, "size=100:used=40:free=60\n", ""}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.answer);
		FakeDaemon d(kSocketPath);
		d.greet(kDevices).await_lines(1).trickle(k.answer);
		d.start();
		expect_outcome(run(k.args), k.outcome);
	}
}

// Lines far longer than any buffer: the input buffer grows in small steps,
// which under the sanitizers makes a megabyte take seconds, so only one
// case is that long.
TEST_F(HostileTest, LongLines)
{
	const std::string mb(1 << 20, 'v');
	const std::string kb64(64 << 10, 'x');
	struct Case {
		const char *name;
		std::vector<std::string> devices;
		std::vector<std::string> args;
		std::string answer;  // after the command
		Outcome outcome;
	} cases[] = {
		{"a device of the greeting", {kDevices[0], "+:dev=/dev/da9:type=HDD:volid=" + mb},
		 {"-l"}, "",
		 {0, "dev=/dev/da9:volid=" + mb + ":type=hdd\ndev=/dev/null:volid=STICK:type=usbdisk\n", ""}},
		{"an event while waiting", kDevices, {"-m", "/dev/null"},
		 "M:dev=/dev/zero:mntpt=/" + kb64 + "\nO:mntpt=/media/null\n", kMounted},
		{"an unknown keyword while waiting", kDevices, {"-m", "/dev/null"},
		 "S:" + kb64 + "\nO:mntpt=/media/null\n",
		 {0, "", "radoz-ode: Unknown keyword '" + kb64 + "'\n"}},
		{"the mount point of the reply", kDevices, {"-m", "/dev/null"},
		 "O:mntpt=/media/" + kb64 + "\n", kMounted},
		{"a size reply", kDevices, {"-s", "/dev/null"},
		 "O:mediasize=100:used=40:free=60:fs=" + kb64 + "\n",
		 {0, "size=100:used=40:free=60\n", ""}},
		{"a refusal", kDevices, {"-m", "/dev/null"},
		 "E:code=260:command=" + kb64 + "\n", kBusy},
		{"a line the close cuts short", kDevices, {"-m", "/dev/null"}, kb64, kLostConnection},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		FakeDaemon d(kSocketPath);
		d.greet(k.devices);
		if (!k.answer.empty())
			d.await_lines(1).send(k.answer).hang_up();
		d.start();
		expect_outcome(run(k.args), k.outcome);
	}
}

TEST_F(HostileTest, BinaryBytesAndNulsInTheGreeting)
{
	// A line of no type ends the greeting; the warning says which.
	const std::string kRejected =
		"radoz-ode: Invalid event received.\nradoz-ode: parse_event(): \n";
	struct Case {
		const char *name;
		std::string line;  // before the end mark
		int status;
		std::vector<std::string> listed;  // lines the listing must hold
		std::string err_tail;  // how standard error ends
	} cases[] = {
		{"a line of binary bytes", kBinary, 1, {}, kRejected},
		{"a NUL line", bytes("\0\0\0"), 1, {}, kRejected},
		{"a device behind a NUL", bytes("\0+:dev=/dev/da1:type=HDD"), 1, {}, kRejected},
		{"a NUL ends the line", bytes("+:dev=/dev/da1\0:type=HDD"), 0,
		 {"dev=/dev/da1:volid=/dev/da1:type="}, ""},
		{"a binary label", "+:dev=/dev/da1:type=HDD:volid=" + kBinaryValue, 0, {}, ""},
		{"a binary device path", "+:dev=" + kBinaryValue + ":type=MMC", 0, {}, ""},
		{"a binary type and command list", "+:dev=/dev/da1:type=" + kBinaryValue + ":cmds=" + kBinaryValue,
		 0, {"dev=/dev/da1:volid=/dev/da1:type="}, ""},
		{"an end mark with binary bytes", "=" + kBinaryValue, 0, {}, ""},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		FakeDaemon d(kSocketPath);
		d.send(greeting_of({kDevices[0], k.line, kDevices[1]}));
		d.start();
		auto r = run({"-l"});
		expect_end(r, k.status);
		if (k.status != 0) {
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(r.err.ends_with(k.err_tail)) << head(r.err);
			continue;
		}
		EXPECT_EQ(r.err, "");
		// Whatever the odd device shows, every device has its one line.
		bool end_mark = k.line[0] == '=';
		EXPECT_EQ(count(r.out, "\n"), end_mark ? 1u : 3u) << head(r.out);
		EXPECT_NE(r.out.find("dev=/dev/null:volid=STICK:type=usbdisk\n"), std::string::npos);
		for (const std::string &line : k.listed)
			EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line;
	}
}

TEST_F(HostileTest, BinaryBytesAndNulsWhileWaiting)
{
	const std::string kInvalid = "radoz-ode: Invalid event received.\n";
	struct Case {
		const char *name;
		std::string answer;
		Outcome outcome;
	} cases[] = {
		// Events: warned about or ignored; the verdict behind them counts.
		{"a line of binary bytes", kBinary + "\nO:mntpt=/media/null\n", {0, "", kInvalid, true}},
		{"a NUL line", bytes("\0\0\0\nO:mntpt=/media/null\n"),
		 {0, "", "radoz-ode: Unknown keyword ''\n" + kInvalid}},
		{"a refusal behind a NUL", bytes("\0E:code=260\nO:mntpt=/media/null\n"),
		 {0, "", "radoz-ode: Unknown keyword ''\n" + kInvalid}},
		{"a binary device path", "M:dev=" + kBinaryValue + ":mntpt=/x\nO:mntpt=/media/null\n",
		 {0, "", "", true}},
		{"a binary mount point", "M:dev=/dev/zero:mntpt=" + kBinaryValue + "\nO:mntpt=/media/null\n",
		 kMounted},
		{"a NUL inside an event", bytes("V:dev=/dev/zero\0:speed=\xff\nO:mntpt=/media/null\n"),
		 kMounted},
		// Replies.
		{"a binary mount point in the reply", "O:mntpt=" + kBinaryValue + "\n", kMounted},
		{"a reply ended by a NUL", bytes("O:mntpt=/m\0\xff\xfe\n"), kMounted},
		{"a success hiding its mount point behind a NUL", bytes("O\0:mntpt=/m\n"),
		 {1, "", "radoz-ode: Error: mntpt == NULL\n"}},
		{"a success of binary bytes", "O" + kBinaryValue + "\n",
		 {1, "", "radoz-ode: Error: mntpt == NULL\n"}},
		{"a refusal of binary bytes", "E" + kBinaryValue + "\n",
		 {1, "", "radoz-ode: Error: Unknown error\n"}},
		{"a refusal code cut by a NUL", bytes("E:code=2\0" "60\n"),
		 {1, "", std::string("radoz-ode: Error: ") + strerror(2) + "\n"}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		FakeDaemon d(kSocketPath);
		d.greet(kDevices).await_lines(1).send(k.answer);
		d.start();
		expect_outcome(run({"-m", "/dev/null"}), k.outcome);
		EXPECT_EQ(d.received(), "mount /dev/null\n");
	}
}

TEST_F(HostileTest, EventsAboutUnknownAndRemovedDevicesWhileWaiting)
{
	const std::string kGone = "radoz-ode: Unknown device /dev/gone\n";
	struct Case {
		const char *name;
		std::string events;  // then the verdict "O:mntpt=/media/null"
		Outcome outcome;
	} cases[] = {
		{"unknown devices", "M:dev=/dev/gone:mntpt=/x\nU:dev=/dev/gone\nV:dev=/dev/gone:speed=4\n"
				    "-:dev=/dev/gone\nS:dev=/dev/gone\n",
		 {0, "", kGone + kGone + kGone}},
		{"no device named", "M:mntpt=/x\nU\nV\n-\nS\n",
		 {0, "", "radoz-ode: Unknown device (null)\nradoz-ode: Unknown device (null)\n"
			 "radoz-ode: Unknown device (null)\n"}},
		{"the target removed", "-:dev=/dev/null\nU:dev=/dev/null\nM:dev=/dev/null:mntpt=/x\n", kMounted},
		{"the target removed and added again", "-:dev=/dev/null\n+:dev=/dev/null:type=HDD\n", kMounted},
		{"the target removed twice", "-:dev=/dev/null\n-:dev=/dev/null\n", kMounted},
		{"the target added twice", "+:dev=/dev/null:type=HDD\n", kMounted},
		{"a removed device mentioned", "-:dev=/dev/fd0\nM:dev=/dev/fd0:mntpt=/f\nU:dev=/dev/fd0\n", kMounted},
		// A mount event that cannot be applied fails the fetch with the
		// library's message, before the verdict.
		{"a mount event without a mount point", "M:dev=/dev/zero\n",
		 {1, "", "radoz-ode: Error: mntpt == NULL\n"}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		FakeDaemon d(kSocketPath);
		d.greet(kDevices).await_lines(1).send(k.events + "O:mntpt=/media/null\n");
		d.start();
		expect_outcome(run({"-m", "/dev/null"}), k.outcome);
	}
}

// Ten thousand lines that each go wrong in their own way, in front of the
// verdict: every one is looked at (its warning shows it), and the verdict
// still ends the command, also when the daemon hangs up right after it.
TEST_F(HostileTest, VerdictBehindTenThousandBadEvents)
{
	const std::string kinds[] = {
		"M:dev=/dev/gone:mntpt=/x\n",
		"U:dev=/dev/gone\n",
		"V:dev=/dev/gone:speed=1\n",
		"-:dev=/dev/gone\n",
		kBinary + "\n",
		bytes("\0\n"),
		"+:dev=/dev/zero:type=DVD\n",  // already there
		"-:dev=/dev/fd0\n",
		"+:dev=/dev/fd0:type=FLOPPY\n",
		"S\n",
	};
	const size_t kLines = 10000;
	std::string burst;
	for (size_t i = 0; i < kLines; i++)
		burst += kinds[i % std::size(kinds)];
	const size_t rounds = kLines / std::size(kinds);

	struct Case {
		std::string verdict;
		Outcome outcome;
		bool then_close;
	} cases[] = {
		{"O:mntpt=/media/null\n", kMounted, false},
		{"E:code=260\n", kBusy, false},
		{"O:mntpt=/media/null\n", kMounted, true},
		{"E:code=260\n", kBusy, true},
	};
	for (const auto &[verdict, outcome, then_close] : cases) {
		SCOPED_TRACE(verdict + (then_close ? " and the close" : ""));
		FakeDaemon d(kSocketPath);
		d.greet(kDevices).await_lines(1).send(burst + verdict);
		if (then_close)
			d.hang_up();
		d.start();
		auto r = run({"-m", "/dev/null"});
		expect_end(r, outcome.status);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(count(r.err, "radoz-ode: Unknown device /dev/gone\n"), 3 * rounds);
		EXPECT_EQ(count(r.err, "radoz-ode: Invalid event received.\n"), 2 * rounds);
		EXPECT_TRUE(r.err.ends_with(outcome.status == 0
		    ? "radoz-ode: Invalid event received.\n" : outcome.err))
		    << head(r.err.substr(r.err.size() - std::min<size_t>(r.err.size(), 200)));
		EXPECT_EQ(d.received(), "mount /dev/null\n");
	}
}

TEST_F(HostileTest, RefusalCodesThatAreNoCodesStillFail)
{
	const char *replies[] = {
		"E:code=99999999999",
		"E:code=99999999999999999999999",
		"E:code=-99999999999999999999",
		"E:code=4294967296",   // nothing in the low 32 bits
		"E:code=2147483648",
		"E:code=-1",
		"E:code=-260",
		"E:code=-2147483648",
		"E:code=0",
		"E:code=-0",
		"E:code=",
		"E:code=abc",
		"E:code=0x104",
		"E:code=1e3",
		"E:code= ",
		"E:code=260:code=0",
		"E:command=mount",
		"Ecode=260",
	};
	for (const char *reply : replies) {
		for (const char *command : {"-m", "-s"}) {
			SCOPED_TRACE(std::string(command) + " answered " + reply);
			FakeDaemon d(kSocketPath);
			d.greet(kDevices).reply(reply);
			d.start();
			auto r = run({command, "/dev/null"});
			expect_end(r, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_TRUE(r.err.starts_with("radoz-ode: Error: ")) << r.err;
			EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
			EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
		}
	}
}

// The daemon answers once per command, in order, so the first reply after
// the command is its verdict, even one the daemon sent before it read the
// command.
TEST_F(HostileTest, ReplyWithoutACommandBeforeTheVerdict)
{
	struct Case {
		std::string stray;
		std::string verdict;
		Outcome outcome;
	} cases[] = {
		{"E:code=257\n", "O:mntpt=/media/null", {1, "", "radoz-ode: Error: Device already mounted\n"}},
		{"O:mntpt=/media/stray\n", "E:code=260", kMounted},
		{"E:code=abc\n", "O:mntpt=/media/null", {1, "", "radoz-ode: Error: Unknown error\n"}},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.stray);
		FakeDaemon d(kSocketPath);
		d.greet(kDevices).send(k.stray).reply(k.verdict);
		d.start();
		expect_outcome(run({"-m", "/dev/null"}), k.outcome);
		// The tool may be gone before the daemon has read its command.
		EXPECT_TRUE(d.wait_for_lines(1));
		EXPECT_EQ(d.received(), "mount /dev/null\n");
	}
}

// A listener amid a stream of lines that run no hook: every real event still
// runs its hook, in order, up to the daemon's close.
TEST_F(HostileTest, ListenerRunsEveryRealEventAmidBadOnes)
{
	const std::string stream =
		"M:dev=/dev/gone:mntpt=/x\n"
		"U:dev=/dev/gone\n"
		"V:dev=/dev/gone:speed=2\n"
		"-:dev=/dev/gone\n"
		"M\n"
		"O:mntpt=/stray\n"           // replies nobody asked for
		"E:code=260\n"
		"E:code=99999999999\n"
		"E" + kBinaryValue + "\n" +
		kBinary + "\n" +
		bytes("\0\0\0\n") +
		bytes("\0M:dev=/dev/da0:mntpt=/hidden\n") +
		bytes("M:dev=/dev/da0\0:mntpt=/cut\n") +
		"+:dev=/dev/da0:type=USBDISK\n"  // already there
		"+:type=HDD\n"                   // no name
		"M:dev=/dev/da0:mntpt=/media/da0\n"
		"-:dev=/dev/da1\n"
		"M:dev=/dev/da1:mntpt=/x\n"      // removed and forgotten
		"U:dev=/dev/da1\n"
		"-:dev=/dev/da1\n"
		"S:volid=" + std::string(64 << 10, 'v') + "\n"
		"+:dev=/dev/da1:type=HDD\n"
		"M:dev=" + kBinaryValue + ":mntpt=/x\n"
		"U:dev=/dev/da0\n"
		"+:dev=/dev/da2:type=MMC\n";
	daemon.greet({"+:dev=/dev/da0:type=USBDISK:cmds=mount", "+:dev=/dev/da1:type=HDD"})
	    .send(stream)
	    .hang_up();
	daemon.start();
	std::vector<std::string> args;
	for (const char *event : {"add", "remove", "mount", "unmount"}) {
		auto hook = recording_hook(event, record_file(), {"%d"});
		args.insert(args.end(), hook.begin(), hook.end());
	}
	auto r = run(args);
	expect_end(r, 1);
	EXPECT_TRUE(r.err.ends_with("radoz-ode: Lost connection " + kLost.substr(11)))
	    << head(r.err);
	EXPECT_EQ(records(record_file()), (Records{
		{"mount", "/dev/da0"},
		{"remove", "/dev/da1"},
		{"add", "/dev/da1"},
		{"unmount", "/dev/da0"},
		{"add", "/dev/da2"},
	}));
}

}  // namespace
