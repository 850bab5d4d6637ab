#include "nodes.h"

#include "bindnode.h"
#include "mountpoints.h"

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
	if (mknod(node.c_str(), S_IFCHR | 0666, null_stat.st_rdev) == 0)
		return 0;
	if (errno != EPERM)
		return errno;
	return make_bound_file(node);
}

} // namespace

std::string device_nodes::node_path(const std::string &path) const
{
	constexpr std::string_view dev = "/dev/";
	if (dir_.empty() || !path.starts_with(dev) || path.size() == dev.size())
		return "";
	return dir_ + "/" + path.substr(dev.size());
}

int device_nodes::make(const std::string &path)
{
	std::string node = node_path(path);
	struct stat st;
	if (node.empty() || lstat(node.c_str(), &st) == 0)
		return 0;
	if (int error = make_directories(node.substr(0, node.find_last_of('/'))))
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
