/*
 * Uses a Linux bind mount to bind the node and a lazy detach to unbind it, which works even while
 * the node is open.
 */
#include "bindnode.h"

#include <cerrno>
#include <sys/mount.h>

namespace sim {

int bind_node(const char *source, const char *target)
{
	return mount(source, target, nullptr, MS_BIND, nullptr) == 0 ? 0 : errno;
}

void unbind_node(const char *target)
{
	umount2(target, MNT_DETACH);
}

} // namespace sim
