// The listing's output: pieces gathered and handed to stdio a few kilobytes
// at a time. The benchmarks write their listing through it too, so that
// they measure what the tool does.
#ifndef CLI_LISTING_WRITER_H
#define CLI_LISTING_WRITER_H

#include <cstdio>
#include <cstring>

// A piece too long for the room left goes out on its own. Nothing is
// allocated, and a long listing costs one stdio call per buffer, not one
// per field. Call flush() at the end.
class ListingWriter {
public:
	explicit ListingWriter(FILE *out) : out_(out) {}
	void add(const char *text)
	{
		size_t len = strlen(text);
		if (len > sizeof buf_ - used_) {
			flush();
			if (len > sizeof buf_) {
				fwrite(text, 1, len, out_);
				return;
			}
		}
		memcpy(buf_ + used_, text, len);
		used_ += len;
	}
	void flush()
	{
		fwrite(buf_, 1, used_, out_);
		used_ = 0;
	}

private:
	FILE *out_;
	char buf_[4096];
	size_t used_ = 0;
};

#endif
