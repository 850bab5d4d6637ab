/*
 * Refuses every bind with EPERM, and unbinding has nothing to undo.
 */
#include "bindnode.h"

#include <cerrno>

namespace sim {

int bind_node(const char *, const char *)
{
	return EPERM;
}

void unbind_node(const char *)
{
}

} // namespace sim
