// Error reporting: the composed messages and the accessors callers read them with.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <err.h>
#include <unistd.h>

#include "qelmc_internal.h"

namespace {

constexpr std::string_view kFatalLead = "Fatal error: ";
constexpr std::string_view kErrorLead = "Error: ";

// Writes lead, text and (when rest is not null) ": " and rest into errmsg,
// cut to the buffer's size.
void compose(qelmc_t *h, std::string_view lead, const char *text,
    const char *rest)
{
	char *out = h->errmsg;
	size_t room = sizeof h->errmsg;
	int n = rest ? snprintf(out, room, "%.*s%s: %s", (int)lead.size(),
			   lead.data(), text, rest)
		     : snprintf(out, room, "%.*s%s", (int)lead.size(),
			   lead.data(), text);
	if (n < 0)
		out[0] = '\0';
}

void append_errno_text(qelmc_t *h, int saved_errno)
{
	size_t len = strlen(h->errmsg);
	size_t room = sizeof h->errmsg - len;
	if (room > 1)
		snprintf(h->errmsg + len, room, ": %s", strerror(saved_errno));
}

}  // namespace

void set_error(qelmc_t *h, unsigned code, bool prefix, const char *fmt, ...)
{
	int saved_errno = errno;
	char text[QELMC_ERRMSGSZ];
	va_list ap;
	va_start(ap, fmt);
	if (vsnprintf(text, sizeof text, fmt, ap) < 0)
		text[0] = '\0';
	va_end(ap);

	if (!prefix) {
		h->errcode = code;
		compose(h, code == QELMC_ERR_FATAL ? kFatalLead : kErrorLead,
		    text, nullptr);
	} else {
		h->errcode |= code;
		char old[QELMC_ERRMSGSZ];
		memcpy(old, h->errmsg, sizeof old);
		std::string_view rest(old);
		std::string_view lead;
		if (code & QELMC_ERR_FATAL) {
			// An "Error: " of the old message stays inside the new one.
			if (begins_with(rest, kFatalLead))
				rest.remove_prefix(kFatalLead.size());
			lead = kFatalLead;
		} else if (begins_with(rest, kErrorLead)) {
			rest.remove_prefix(kErrorLead.size());
			lead = kErrorLead;
		}
		compose(h, lead, text, rest.data());
	}

	if ((code & QELMC_ERR_ERRNO) && saved_errno != 0) {
		append_errno_text(h, saved_errno);
		// Later steps of the same chain must not repeat the text.
		errno = 0;
	} else {
		errno = saved_errno;
	}
}

uint32_t qelmc_get_err(qelmc_t *h, const char **msg)
{
	if (h->errcode != 0 && msg)
		*msg = h->errmsg;
	return h->errcode;
}

const char *qelmc_errstr(qelmc_t *h)
{
	return h->errmsg;
}

namespace {

constexpr const char *kDaemonTexts[] = {
	"Device already mounted",             // 257
	"Permission denied",                  // 258
	"Device not mounted",                 // 259
	"Device busy",                        // 260
	"No such device",                     // 261
	"Max. number of connections reached", // 262
	"Device not ejectable",               // 263
	"Unknown command",                    // 264
	"Unknown option",                     // 265
	"Syntax error",                       // 266
	"No media",                           // 267
	"Unknown filesystem",                 // 268
	"Unknown error",                      // 269
	"Mount command failed",               // 270
	"Invalid argument",                   // 271
	"Command string too long",            // 272
	"Invalid command string",             // 273
	"Timeout",                            // 274
	"Not a regular file",                 // 275
};
constexpr int kFirstDaemonCode = 257;
constexpr int kLastDaemonCode =
    kFirstDaemonCode + int(std::size(kDaemonTexts)) - 1;

}  // namespace

const char *qelmc_errcode_to_str(int code)
{
	if (code < 256)
		return strerror(code);
	if (code < kFirstDaemonCode || code > kLastDaemonCode)
		return nullptr;
	return kDaemonTexts[code - kFirstDaemonCode];
}

void warn_quoting(const char *format, const char *text)
{
	int saved = errno;  // isatty sets it for a file
	bool terminal = isatty(STDERR_FILENO);
	errno = saved;
	if (!text || !terminal) {
		warnx(format, text ? text : "(null)");
		return;
	}
	// No allocation here: a screenful is enough, and a longer text ends
	// in "...".
	char safe[1024];
	size_t n = 0;
	for (; text[n] != '\0' && n < sizeof safe - 4; n++) {
		auto c = static_cast<unsigned char>(text[n]);
		// C0 controls and DEL; UTF-8 labels keep their bytes from 0x80 up.
		safe[n] = c < 0x20 || c == 0x7f ? '?' : char(c);
	}
	if (text[n] != '\0') {
		memcpy(safe + n, "...", 3);
		n += 3;
	}
	safe[n] = '\0';
	warnx(format, safe);
}
