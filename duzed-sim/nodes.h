// Device nodes for the devices the simulator reports. A real daemon reports
// only devices that exist, and clients insist on a character device node for
// a device operand, so given a directory to stand for /dev, the simulator
// makes each device's node there before it tells anyone of the device.
#pragma once

#include "directories.h"

#include <string>
#include <utility>
#include <vector>

namespace sim {

class device_nodes {
public:
	// dir stands for /dev; empty: no nodes are made. The directories
	// that nodes need are made through dirs.
	device_nodes(std::string dir, made_directories &dirs) : dir_(std::move(dir)), dirs_(dirs) {}

	// Makes the node of the device at path (/dev/da0 -> DIR/da0), unless
	// one is there already: a character device node with the number of
	// /dev/null where mknod is allowed, else an empty file with /dev/null
	// bound over it. A path that is not /dev/ and a plain relative path
	// gets none (EINVAL). Returns 0 or an errno value.
	int make(const std::string &path);

	// Takes away a node that make() made.
	void remove(const std::string &path);
	void remove_all();

	// Where the node of the device at path lies, inside the directory;
	// empty when none is made.
	std::string node_path(const std::string &path) const;

private:
	std::string dir_;
	made_directories &dirs_;
	std::vector<std::string> made_; // device paths
};

} // namespace sim
