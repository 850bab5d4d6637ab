#include "mountpoints.h"

#include <sys/stat.h>

namespace sim {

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

int create_mount_point(made_directories &dirs, const std::string &base, const device &d,
                       const std::vector<device> &others, std::string &out, bool &made)
{
	std::string stem = base_name_for(d);
	std::string name = stem;
	for (int n = 1; taken(path_in(base, name), others); n++)
		name = stem + "-" + std::to_string(n);
	std::string path = path_in(base, name);
	struct stat st;
	bool found = lstat(path.c_str(), &st) == 0;
	if (int error = dirs.make(base, name))
		return error;
	out = path;
	made = !found;
	return 0;
}

} // namespace sim
