// Error composition and the accessors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "peer.h"
#include "qelmc_internal.h"

namespace {

// Drives set_error directly on a connected handle and checks the message and code it leaves.
// Replace mode writes a fresh message under a lead chosen by the code, and prefix mode works new
// text into the message already there. The errno text is added once and errno is then cleared.
// message() plants an earlier message for prefix mode to extend, and the last tests read results
// back through qelmc_get_err, qelmc_errstr and qelmc_errcode_to_str.
std::string with_errno(const std::string &text, int e)
{
	return text + ": " + strerror(e);
}

class ErrorTest : public ::testing::Test {
protected:
	Connection c;
	qelmc_t *h = c.h;
	// Goes through "%s" so a planted message is never read as a format; snprintf cuts it to the
	// buffer.
	void message(const char *m) { snprintf(h->errmsg, sizeof h->errmsg, "%s", m); }
};

TEST_F(ErrorTest, ReplaceModeChoosesTheLeadByExactCode)
{
	// Cleared first: set_error appends the text of a nonzero errno, so a leftover value would
	// change the expected message.
	errno = 0;
	set_error(h, QELMC_ERR_INVALID_DEVICE, false, "Invalid device");
	EXPECT_STREQ(h->errmsg, "Error: Invalid device");
	EXPECT_EQ(h->errcode, 0x2000u);

	set_error(h, QELMC_ERR_FATAL, false, "socket()");
	EXPECT_STREQ(h->errmsg, "Fatal error: socket()");

	errno = 0;
	set_error(h, 0x10800, false, "Permission denied");
	EXPECT_STREQ(h->errmsg, "Error: Permission denied");
}

TEST_F(ErrorTest, PrefixModeTable)
{
	struct Case {
		const char *before;
		unsigned code;
		const char *after;
	} cases[] = {
		{"Error: Invalid device", 0, "Error: parse_event(): Invalid device"},
		{"add_device(): ", 0, "parse_event(): add_device(): "},
		{"", 0, "parse_event(): "},
		{"Fatal error: socket()", 0xC00,
		 "Fatal error: uconnect(/var/run/duzed.socket): socket()"},
		{"Error: socket()", 0xC00,
		 "Fatal error: uconnect(/var/run/duzed.socket): Error: socket()"},
	};
	// With code 0 the new text goes after an existing "Error: " lead, or in front of a message
	// without one. With 0xC00 it goes after a "Fatal error: " lead, but an "Error: " message is
	// kept whole behind "Fatal error: " and the new text.
	for (const Case &k : cases) {
		message(k.before);
		errno = 0;
		if (k.code)
			set_error(h, k.code, true, "uconnect(%s)", "/var/run/duzed.socket");
		else
			set_error(h, 0, true, "parse_event()");
		EXPECT_STREQ(h->errmsg, k.after) << "before: '" << k.before << "'";
	}
}

TEST_F(ErrorTest, ErrnoTextIsWrittenOnceAlongAChain)
{
	errno = ENOMEM;
	set_error(h, 0xC00, false, "malloc()");
	// errno is reset once its text is used, so the two later calls of the chain add no second
	// copy.
	EXPECT_EQ(errno, 0);
	set_error(h, 0, true, "add_device()");
	set_error(h, 0xC00, true, "parse_event()");
	EXPECT_EQ(std::string(h->errmsg),
	    with_errno("Fatal error: parse_event(): Error: add_device(): malloc()", ENOMEM));
	EXPECT_EQ(h->errcode, 0xC00u);
}

TEST_F(ErrorTest, LongTextsAreCutAndLeaveNoRoomForTheErrnoText)
{
	std::string big(3000, 'x');
	errno = EIO;
	set_error(h, 0xC00, false, "%s", big.c_str());
	// The 3000 characters are cut to 2047, and the EIO text does not fit after them.
	EXPECT_EQ(strlen(h->errmsg), 2047u);
	EXPECT_EQ(std::string(h->errmsg).substr(0, 9), "Error: xx");

	message("Error: old");
	set_error(h, 0, true, "%s", big.c_str());
	EXPECT_EQ(strlen(h->errmsg), 2047u);
}

TEST_F(ErrorTest, GetErrLeavesTheMessagePointerAloneWithoutAnError)
{
	message("Error: stale");
	h->errcode = 0;
	const char *msg = "untouched";
	// With errcode 0 the call returns 0 and leaves msg unwritten, though qelmc_errstr still gives
	// the stale text.
	EXPECT_EQ(qelmc_get_err(h, &msg), 0u);
	EXPECT_STREQ(msg, "untouched");
	EXPECT_STREQ(qelmc_errstr(h), "Error: stale");

	h->errcode = 0x1000;
	EXPECT_EQ(qelmc_get_err(h, &msg), 0x1000u);
	EXPECT_EQ(msg, h->errmsg);
	EXPECT_EQ(qelmc_get_err(h, nullptr), 0x1000u);
}

TEST_F(ErrorTest, ErrcodeToStrMapsSystemAndDaemonCodes)
{
	// Copies first: the platform may reuse its buffer for unknown codes.
	for (int code : {255, -1, 16}) {
		std::string got = qelmc_errcode_to_str(code);
		EXPECT_EQ(got, strerror(code));
	}
	// 256 and 276 give null, while 257, 262, 269 and 275 map to daemon texts; 255, -1 and 16 went
	// to strerror above.
	EXPECT_EQ(qelmc_errcode_to_str(256), nullptr);
	EXPECT_STREQ(qelmc_errcode_to_str(257), "Device already mounted");
	EXPECT_STREQ(qelmc_errcode_to_str(262), "Max. number of connections reached");
	EXPECT_STREQ(qelmc_errcode_to_str(269), "Unknown error");
	EXPECT_STREQ(qelmc_errcode_to_str(275), "Not a regular file");
	EXPECT_EQ(qelmc_errcode_to_str(276), nullptr);
}

}  // namespace
