// Binding an existing character device node over a file, where mknod is
// refused (in a user namespace). Only some systems can; the others say so.
#pragma once

namespace sim {

// Mounts source over target. Returns 0 or an errno value.
int bind_node(const char *source, const char *target);

// Undoes bind_node, also while the node is open.
void unbind_node(const char *target);

} // namespace sim
