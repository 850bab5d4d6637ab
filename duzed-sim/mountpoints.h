// Mount-point directories. The simulator mounts nothing, but it makes the
// directories it reports, so that clients can resolve them.
#pragma once

#include "device.h"
#include "directories.h"

#include <string>
#include <vector>

namespace sim {

// Makes a fresh mount point for d in base, named after its label or
// device name, one that no device in others is mounted on; a directory of
// that name that is there already serves too. Returns 0, the path in out
// and in made whether it was made here, or an errno value.
int create_mount_point(made_directories &dirs, const std::string &base, const device &d,
                       const std::vector<device> &others, std::string &out, bool &made);

} // namespace sim
