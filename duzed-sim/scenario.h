// The device set the simulator starts with, and the hot-plug script that
// changes it while it runs.
#pragma once

#include "device.h"

#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct scheduled_change {
	double delay_seconds = 0; // counted from the start of the simulator
	bool is_add = false;      // else a removal of remove_path
	device added;
	std::string remove_path;
};

struct scenario {
	std::vector<device> devices;
	std::vector<scheduled_change> changes; // in the order they fall due
};

// Returns an error text naming the line ("line 3: ..."), empty on success.
std::string parse_scenario(std::string_view text, scenario &out);

std::string_view default_scenario_text();

} // namespace sim
