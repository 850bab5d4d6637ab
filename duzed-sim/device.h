// A device as the simulated daemon knows it, and the text forms it travels in.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct device {
	std::string dev;   // path by which clients name the device
	std::string type;  // one of the daemon's type keywords
	std::string volid; // empty: no label
	std::string fs;    // empty: no file system
	std::string mntpt; // empty: not mounted
	std::vector<std::string> cmds;
	bool busy = false;
	// Set when the simulator made the mount-point directory for this
	// device, so that unmounting takes it away again.
	bool own_mntpt = false;
	int64_t mediasize = 0;
	int64_t used = 0;
	int speed = 0;

	bool mounted() const { return !mntpt.empty(); }
	bool accepts(std::string_view command_word) const;
};

bool is_device_type(std::string_view keyword);

// One or more components separated by '/', none of them empty, "." or
// "..": a path that stays below the directory it is taken from.
bool is_plain_relative_path(std::string_view path);

// Reads "dev=PATH:type=TYPE[:key=value...]" into out, filling what the
// fields leave open with the defaults of the type. Returns an error text,
// empty on success.
std::string parse_device_fields(std::string_view fields, device &out);

// The "+" line that announces the device, without its "\n".
std::string format_add_line(const device &d);

} // namespace sim
