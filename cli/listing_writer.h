// The listing's output: pieces gathered in one buffer, which goes to the
// descriptor with write(2) each time it fills, with no second copy through
// stdio. The benchmarks write their listing through it too, so that they
// measure what the tool does.
#ifndef CLI_LISTING_WRITER_H
#define CLI_LISTING_WRITER_H

#include <cerrno>
#include <cstring>
#include <unistd.h>

// A piece too long for the room left goes out on its own. Nothing is
// allocated, and a long listing costs one write per buffer, not one per
// field. After the first failed write nothing more is written; flush()
// at the end reports it.
class ListingWriter {
public:
	explicit ListingWriter(int fd) : fd_(fd) {}
	void add(const char *text)
	{
		size_t len = strlen(text);
		if (len > sizeof buf_ - used_) {
			write_out(buf_, used_);
			used_ = 0;
			if (len > sizeof buf_) {
				write_out(text, len);
				return;
			}
		}
		memcpy(buf_ + used_, text, len);
		used_ += len;
	}
	// Writes what is gathered; false, with errno set, when a write failed.
	bool flush()
	{
		write_out(buf_, used_);
		used_ = 0;
		if (error_ != 0)
			errno = error_;
		return error_ == 0;
	}

private:
	void write_out(const char *p, size_t len)
	{
		while (len > 0 && error_ == 0) {
			ssize_t n = write(fd_, p, len);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				error_ = n < 0 ? errno : EIO;
				return;
			}
			p += n;
			len -= size_t(n);
		}
	}

	int fd_;
	int error_ = 0;
	char buf_[16384];
	size_t used_ = 0;
};

#endif
