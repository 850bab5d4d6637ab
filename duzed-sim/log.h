// Diagnostics and the verbose log, both on stderr.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// "duzed-sim: " and the text.
void warn_line(const std::string &text);

// One line of the verbose log, naming the client by its number (0: none).
void log_line(int client_number, const std::string &text);

// Client text made safe to print: control bytes escaped, long text cut.
std::string printable(std::string_view text);

} // namespace sim
