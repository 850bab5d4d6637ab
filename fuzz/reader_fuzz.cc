// The line reader fed arbitrary bytes in pieces whose sizes the input
// chooses: every whole line comes out once, in order, without its newline,
// and the buffer holds exactly the bytes not yet handed out.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

enum class Reader { line, event, event_waiting, alternate };

class Stream {
public:
	explicit Stream(qelmc_t *h) : h_(h) {}

	void sent(const std::string &bytes) { sent_ += bytes; }

	bool line_waiting() const { return sent_.find('\n', taken_) != std::string::npos; }

	// The reader handed out a line: it must be the next one sent.
	void check_line(const char *line)
	{
		size_t nl = sent_.find('\n', taken_);
		FUZZ_CHECK(nl != std::string::npos);
		std::string_view want(sent_.data() + taken_, nl - taken_);
		want = want.substr(0, want.find('\0'));  // a zero ends the text early
		FUZZ_CHECK(line == h_->inbuf);
		FUZZ_CHECK(std::string_view(line) == want);
		FUZZ_CHECK(h_->in_consumed == nl - taken_ + 1);
		taken_ = nl + 1;
		check_buffer();
	}

	// Behind the line handed out last, the buffer holds the stream's next
	// bytes and nothing else.
	void check_buffer() const
	{
		FUZZ_CHECK(h_->in_len <= h_->in_cap);
		FUZZ_CHECK(h_->in_consumed <= h_->in_len);
		uint64_t unread = h_->in_len - h_->in_consumed;
		FUZZ_CHECK(taken_ + unread <= sent_.size());
		FUZZ_CHECK(memcmp(h_->inbuf + h_->in_consumed, sent_.data() + taken_, unread) == 0);
		FUZZ_CHECK(!qelmc_pending(h_) || line_waiting());
	}

private:
	qelmc_t *h_;
	std::string sent_;
	size_t taken_ = 0;  // bytes of sent_ handed out as whole lines
};

char *read_with(qelmc_t *h, Reader how, bool waiting_is_safe, unsigned n)
{
	h->errcode = 0;
	if (how == Reader::alternate)
		how = n % 2 ? Reader::line : Reader::event;
	switch (how) {
	case Reader::line:
		return read_line(h);
	case Reader::event_waiting:
		// Waiting is only safe when a whole line is on its way.
		return read_event(h, waiting_is_safe);
	default:
		return read_event(h, false);
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FuzzedDataProvider in(data, size);
	FuzzConnection c;
	qelmc_t *h = c.h;
	Stream stream(h);

	unsigned n = 0;
	while (in.remaining_bytes() > 0) {
		uint16_t control = in.ConsumeIntegral<uint16_t>();
		size_t piece = 1 + (control & 0x3ff);
		auto how = static_cast<Reader>((control >> 10) & 3);
		std::string bytes = in.ConsumeBytesAsString(piece);
		if (!c.say(bytes))
			fuzz_fail("the socket did not take a piece");
		stream.sent(bytes);
		for (;;) {
			char *line = read_with(h, how, stream.line_waiting(), n++);
			if (!line)
				break;
			stream.check_line(line);
		}
		// Nothing more can be read now: no whole line may be left behind.
		FUZZ_CHECK(h->errcode == 0);
		FUZZ_CHECK(!stream.line_waiting());
		stream.check_buffer();
	}

	// The daemon stops: the lines still buffered come out, then the loss.
	c.stop_talking();
	for (;;) {
		h->errcode = 0;
		char *line = read_line(h);
		if (!line)
			break;
		stream.check_line(line);
	}
	FUZZ_CHECK(h->errcode == QELMC_ERR_LOST_CONNECTION);
	FUZZ_CHECK(!stream.line_waiting());
	FUZZ_CHECK(h->in_len == 0 && h->in_consumed == 0);
	return 0;
}
