#include "mountpoints.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

int make_directories(const std::string &path)
{
	struct stat st;
	if (stat(path.c_str(), &st) == 0)
		return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
	size_t slash = path.find_last_of('/');
	if (slash != std::string::npos && slash > 0) {
		if (int error = make_directories(path.substr(0, slash)))
			return error;
	}
	if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
		return errno;
	return 0;
}

// Labels come from media and image names; keep only what is harmless in
// a file name and in a protocol field (no '/', no ':', no leading dot).
static std::string safe_name(const std::string &raw)
{
	std::string name;
	for (unsigned char c : raw) {
		bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
		             (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
		name += plain ? static_cast<char>(c) : '_';
	}
	if (!name.empty() && name[0] == '.')
		name[0] = '_';
	return name;
}

static std::string base_name_for(const device &d)
{
	std::string name = safe_name(d.volid);
	if (name.empty())
		name = safe_name(d.dev.substr(d.dev.find_last_of('/') + 1));
	return name.empty() ? "disk" : name;
}

static bool taken(const std::string &path, const std::vector<device> &others)
{
	for (const auto &o : others)
		if (o.mntpt == path)
			return true;
	return false;
}

int create_mount_point(const std::string &base, const device &d,
                       const std::vector<device> &others, std::string &out)
{
	std::string stem = base + "/" + base_name_for(d);
	std::string path = stem;
	for (int n = 1; taken(path, others); n++)
		path = stem + "-" + std::to_string(n);
	if (int error = make_directories(path))
		return error;
	out = path;
	return 0;
}

void remove_mount_point(const device &d)
{
	if (d.own_mntpt && !d.mntpt.empty())
		rmdir(d.mntpt.c_str()); // a directory someone filled stays
}

} // namespace sim
