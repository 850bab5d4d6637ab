/*
 * Writes prefixed diagnostics to stderr and makes client text printable.
 */
#include "log.h"

#include <cstdio>

namespace sim {

void warn_line(const std::string &text)
{
	std::fprintf(stderr, "duzed-sim: %s\n", text.c_str());
}

void log_line(int client_number, const std::string &text)
{
	if (client_number > 0)
		std::fprintf(stderr, "duzed-sim: client %d: %s\n", client_number, text.c_str());
	else
		std::fprintf(stderr, "duzed-sim: %s\n", text.c_str());
}

// Keeps the first 120 bytes; bytes below 0x20 and 0x7f become \xNN (a newline becomes \x0a), bytes
// from 0x80 up pass unchanged, and longer text ends with its full byte count.
std::string printable(std::string_view text)
{
	constexpr size_t shown = 120;
	std::string out;
	for (unsigned char c : text.substr(0, shown)) {
		if (c < 0x20 || c == 0x7f) {
			char escaped[8];
			std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
			out += escaped;
		} else
			out += static_cast<char>(c);
	}
	if (text.size() > shown)
		out += "... (" + std::to_string(text.size()) + " bytes)";
	return out;
}

} // namespace sim
