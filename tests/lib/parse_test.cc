// The event-line parser, line by line, with no socket involved.
#include <gtest/gtest.h>

#include <string>

#include "alloc_fail.h"
#include "qelmc_internal.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Feeds single event lines to parse_event on a handle with no connection, then checks the fields
// left in h->ev, the warnings printed to stderr, the error set when an allocation fails, and the
// size of the parse buffer. parse() captures stderr around each call and returns it, checking the
// return value against expect, which defaults to 0. The last test compares line_type's reading of
// each raw line with the type the parser stored.
class ParseTest : public ::testing::Test {
protected:
	qelmc_t *h = qelmc_alloc_handle();
	~ParseTest() override { qelmc_free_handle(h); }

	// Parses the line and returns the warnings it printed.
	std::string parse(const char *line, int expect = 0)
	{
		CaptureStderr();
		EXPECT_EQ(parse_event(h, line), expect) << line;
		return GetCapturedStderr();
	}
};

TEST_F(ParseTest, FieldsInAnyOrderFillTheirSlots)
{
	// The bare "+" field sets the type wherever it stands; 123456789012 needs more than 32 bits,
	// and mediasize still holds it whole.
	EXPECT_EQ(parse("dev=/dev/cd0:fs=cd9660:volid=DISC:mntpt=/media/cd:+:"
			"type=DATACD:speed=4:cmds=mount,eject:command=x:"
			"mntcmderr=7:mediasize=123456789012:used=5:free=6"),
	    "");
	EXPECT_EQ(h->ev.type, '+');
	EXPECT_STREQ(h->ev.dev, "/dev/cd0");
	EXPECT_STREQ(h->ev.fs, "cd9660");
	EXPECT_STREQ(h->ev.volid, "DISC");
	EXPECT_STREQ(h->ev.mntpt, "/media/cd");
	EXPECT_STREQ(h->ev.command, "x");
	EXPECT_EQ(h->ev.devtype, QELMC_TYPE_DATACD);
	EXPECT_EQ(h->ev.speed, 4);
	EXPECT_EQ(h->ev.cmds, QELMC_CMD_MOUNT | QELMC_CMD_EJECT);
	EXPECT_EQ(h->ev.mntcmderr, 7);
	EXPECT_EQ(h->ev.mediasize, 123456789012LL);
	EXPECT_EQ(h->ev.used, 5);
	EXPECT_EQ(h->ev.free, 6);
}

TEST_F(ParseTest, EveryLineStartsFromEmptyFields)
{
	parse("+:dev=/dev/da0:code=5:type=HDD");
	// This line must clear the dev, code and devtype that the line before it set.
	parse("U");
	EXPECT_EQ(h->ev.type, 'U');
	EXPECT_EQ(h->ev.dev, nullptr);
	EXPECT_EQ(h->ev.code, 0);
	EXPECT_EQ(h->ev.devtype, 0);
}

TEST_F(ParseTest, ValuesAreReadLikeTheirCTypes)
{
	struct Case {
		const char *line;
		int code;
		int speed;
		int cmds;
		int devtype;
	} cases[] = {
		{"E:code=12abc", 12, 0, 0, 0},
		{"E:code= -3", -3, 0, 0, 0},
		{"E:code=abc", 0, 0, 0, 0},
		{"V:speed=300", 0, 44, 0, 0},
		{"+:cmds=mount,bogus,eject", 0, 0, 0x05, 0},
		{"+:cmds=speed,,size,mdattach,unmount", 0, 0, 0xE2, 0},
		{"+:type=cdrom", 0, 0, 0, 0},
		{"+:type=PTP", 0, 0, 0, 12},
		{"+:type=FLOPPY:type=nonsense", 0, 0, 0, 9},
	};
	// Numbers skip leading blanks and stop at the first non-digit. speed=300 comes back as 44,
	// which is 300 less 256. Unknown or empty command names are skipped. A type name that does not
	// match, such as lowercase "cdrom", leaves devtype unchanged, so FLOPPY's 9 survives
	// "nonsense".
	for (const Case &k : cases) {
		parse(k.line);
		EXPECT_EQ(h->ev.code, k.code) << k.line;
		EXPECT_EQ(h->ev.speed, k.speed) << k.line;
		EXPECT_EQ(h->ev.cmds, k.cmds) << k.line;
		EXPECT_EQ(h->ev.devtype, k.devtype) << k.line;
	}
}

TEST_F(ParseTest, KeysArePrefixesAndTypesTakeTheFirstCharacter)
{
	parse("Ok:dev=/dev/da0");
	EXPECT_EQ(h->ev.type, 'O');
	// Only the first character of a type field counts, even when the field holds an '='.
	parse("Exyz=1");
	EXPECT_EQ(h->ev.type, 'E');
	parse("dev=a:dev=b");
	EXPECT_STREQ(h->ev.dev, "b");  // the later field wins
	parse("M:mntpt=/a\nfs=ufs");    // a newline separates fields too
	EXPECT_STREQ(h->ev.mntpt, "/a");
	EXPECT_STREQ(h->ev.fs, "ufs");
}

TEST_F(ParseTest, UnknownAndEmptyFieldsWarnAndParsingGoesOn)
{
	// The unknown field is named whole, value included, and the empty field between "::" is named
	// as ''.
	std::string warnings = parse("foo=1::+:dev=/dev/da0:");
	EXPECT_NE(warnings.find("Unknown keyword 'foo=1'\n"), std::string::npos);
	EXPECT_NE(warnings.find("Unknown keyword ''\n"), std::string::npos);
	EXPECT_EQ(h->ev.type, '+');
	EXPECT_STREQ(h->ev.dev, "/dev/da0");
}

TEST_F(ParseTest, OutOfMemoryIsReported)
{
	{
		AllocFailureScope fail(Alloc::realloc);
		parse("+:dev=/dev/da0", -1);
	}
	EXPECT_EQ(h->errcode, 0xC00u);
	// rfind at position 0 checks that the message starts with this text.
	EXPECT_EQ(std::string(h->errmsg).rfind("Error: realloc(): ", 0), 0u);
	// The command list is split in place: nothing to copy, nothing to fail.
	{
		AllocFailureScope fail(Alloc::strdup);
		parse("+:cmds=mount,eject");
	}
	EXPECT_EQ(h->ev.cmds, QELMC_CMD_MOUNT | QELMC_CMD_EJECT);
}

TEST_F(ParseTest, BufferGrowsToTheLongestLine)
{
	std::string line = "S:" + std::string(500, 'z');
	CaptureStderr();
	parse_event(h, line.c_str());
	GetCapturedStderr();
	// The 502 characters plus the terminator give a capacity of 503, and the shorter line after it
	// does not shrink the buffer.
	EXPECT_EQ(h->parsebuf_cap, line.size() + 1);
	parse("S");
	EXPECT_EQ(h->parsebuf_cap, line.size() + 1);
}

// A command that waits behind a full queue tells replies from events
// without parsing them: it must come to the parser's answer.
TEST_F(ParseTest, LineTypeAgreesWithTheParser)
{
	for (const char *line : {"O:mntpt=/m", "E:code=260", "+:dev=/dev/da0:type=HDD",
		 "dev=/dev/da0:O", "E:+", "Odd:dev=x", "S", "=", "", ":", "nonsense:x=1",
		 "U:dev=/dev/da0:Extra=1", "-::dev=/dev/da0"}) {
		// Lines whose type is not the first field, is repeated or is missing must get the same
		// answer from both.
		parse(line);
		EXPECT_EQ(line_type(line), h->ev.type) << line;
	}
}

}  // namespace
