/*
 * Makes and takes away the device nodes reported to clients, inside the directory given for /dev.
 * make maps a device path to its place there, makes missing parent directories through the shared
 * made_directories, creates the node and records the device path in made_. remove and remove_all
 * touch only paths on that list.
 */
#include "nodes.h"

#include "bindnode.h"
#include "device.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {

// Every node stands for /dev/null: whatever a client does with it reaches
// no real device.
constexpr const char *stand_in = "/dev/null";

constexpr std::string_view dev_prefix = "/dev/";

// O_EXCL refuses an existing file, so nothing already there gets bound over; if binding fails, the
// new empty file is unlinked.
int make_bound_file(const std::string &node)
{
	int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd == -1)
		return errno;
	close(fd);
	if (int error = bind_node(stand_in, node.c_str())) {
		unlink(node.c_str());
		return error;
	}
	return 0;
}

int make_node(const std::string &node)
{
	struct stat null_stat;
	if (stat(stand_in, &null_stat) != 0)
		return errno;
	// Only EPERM falls back to an empty file with /dev/null bound over it; any other mknod failure
	// is returned.
	if (mknod(node.c_str(), S_IFCHR | 0666, null_stat.st_rdev) == 0)
		return 0;
	if (errno != EPERM)
		return errno;
	return make_bound_file(node);
}

} // namespace

std::string device_nodes::node_path(const std::string &path) const
{
	std::string_view inner = path;
	if (dir_.empty() || !inner.starts_with(dev_prefix) ||
	    !is_plain_relative_path(inner.substr(dev_prefix.size())))
		return "";
	return path_in(dir_, inner.substr(dev_prefix.size()));
}

int device_nodes::make(const std::string &path)
{
	if (dir_.empty())
		return 0;
	std::string node = node_path(path);
	if (node.empty())
		return EINVAL;
	struct stat st;
	// Anything already at the node's place counts as done but is not recorded, so remove leaves it
	// alone.
	if (lstat(node.c_str(), &st) == 0)
		return 0;
	std::string_view inner = std::string_view(path).substr(dev_prefix.size());
	size_t slash = inner.find_last_of('/');
	if (int error = dirs_.make(dir_, slash == std::string_view::npos ? "" : inner.substr(0, slash)))
		return error;
	if (int error = make_node(node))
		return error;
	made_.push_back(path);
	return 0;
}

void device_nodes::remove(const std::string &path)
{
	auto it = std::find(made_.begin(), made_.end(), path);
	if (it == made_.end())
		return;
	std::string node = node_path(path);
	unbind_node(node.c_str()); // fails harmlessly on a node mknod made
	unlink(node.c_str());
	made_.erase(it);
}

void device_nodes::remove_all()
{
	while (!made_.empty())
		remove(made_.back());
}

} // namespace sim
