// Mount-point directories. The simulator mounts nothing, but it makes the
// directories it reports, so that clients can resolve them.
#pragma once

#include "device.h"

#include <string>
#include <vector>

namespace sim {

// Makes the directory and its missing parents. Returns 0 or an errno value.
int make_directories(const std::string &path);

// Makes a fresh mount point for d under base, named after its label or
// device name, one that no device in others is mounted on. Returns 0 and
// the path in out, or an errno value.
int create_mount_point(const std::string &base, const device &d,
                       const std::vector<device> &others, std::string &out);

// Takes away a directory the simulator made, if it is empty.
void remove_mount_point(const device &d);

} // namespace sim
