#include "directories.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

std::string path_in(const std::string &dir, std::string_view name)
{
	std::string path = dir;
	if (!path.ends_with('/'))
		path += '/';
	return path.append(name);
}

// Returns 0 once path is a directory, found or made here, else an errno
// value. Without follow_link a symbolic link does not count as one.
int made_directories::make_one(const std::string &path, bool follow_link)
{
	struct stat st;
	if ((follow_link ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0)
		return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
	if (errno != ENOENT)
		return errno;
	if (mkdir(path.c_str(), 0755) != 0)
		return errno;
	if (lstat(path.c_str(), &st) == 0)
		made_.push_back({path, st.st_dev, st.st_ino});
	return 0;
}

// The directories that the user named, such as the mount-point directory,
// may lie anywhere and be reached through links.
int made_directories::make_with_parents(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0)
		return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
	size_t slash = path.find_last_of('/');
	if (slash != std::string::npos && slash > 0) {
		if (int error = make_with_parents(path.substr(0, slash)))
			return error;
	}
	return make_one(path, true);
}

int made_directories::make(const std::string &base, std::string_view inner)
{
	if (int error = make_with_parents(base))
		return error;
	std::string path = base;
	while (!inner.empty()) {
		size_t slash = inner.find('/');
		path = path_in(path, inner.substr(0, slash));
		inner.remove_prefix(slash == std::string_view::npos ? inner.size() : slash + 1);
		if (int error = make_one(path, false))
			return error;
	}
	return 0;
}

// Only the very directory that was made: not one that someone put in its
// place, and not one that someone filled.
bool made_directories::remove_own(const made &m)
{
	struct stat st;
	return lstat(m.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == m.device &&
	       st.st_ino == m.inode && rmdir(m.path.c_str()) == 0;
}

void made_directories::remove(const std::string &path)
{
	auto it = std::find_if(made_.rbegin(), made_.rend(), [&path](const made &m) { return m.path == path; });
	if (it != made_.rend() && remove_own(*it))
		made_.erase(std::next(it).base());
}

// A directory is made after its parent, so the reverse order takes the
// deeper ones first.
void made_directories::remove_all()
{
	for (auto it = made_.rbegin(); it != made_.rend(); ++it)
		remove_own(*it);
	made_.clear();
}

} // namespace sim
