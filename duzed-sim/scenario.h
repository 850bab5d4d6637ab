// The device set the simulator starts with, and the hot-plug script that
// changes it while it runs.
#pragma once

#include "device.h"

#include <functional>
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

// Judges a device where the text alone cannot tell, such as its mount
// point: returns an error text, empty when the device may come.
using device_check = std::function<std::string(const device &)>;

// Reads the scenario, putting each device it names, at the start or
// later, through check. Returns an error text naming the line
// ("line 3: ..."), empty on success.
std::string parse_scenario(std::string_view text, scenario &out, const device_check &check = {});

std::string_view default_scenario_text();

} // namespace sim
