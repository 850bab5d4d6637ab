// The device set of the simulated daemon: greeting, hot-plug and the
// memory disks that "mdattach" creates.
#include "commands.h"
#include "log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

daemon_state::daemon_state(std::string mount_dir, std::string node_dir)
	: mount_dir_(std::move(mount_dir)), nodes_(std::move(node_dir), dirs_)
{
}

device *daemon_state::find(std::string_view path)
{
	for (auto &d : devices_)
		if (d.dev == path)
			return &d;
	return nullptr;
}

std::string daemon_state::prepare_mount_dir()
{
	if (int error = dirs_.make(mount_dir_))
		return "cannot make " + mount_dir_ + ": " + std::strerror(error);
	// Clients compare resolved paths, so report the resolved form.
	char resolved[PATH_MAX];
	if (!realpath(mount_dir_.c_str(), resolved))
		return "cannot resolve " + mount_dir_ + ": " + std::strerror(errno);
	mount_dir_ = resolved;
	return "";
}

// The part of path below dir when path, read as written, lies under dir
// without climbing back out; else empty.
static std::string_view part_below(const std::string &dir, std::string_view path)
{
	if (!path.starts_with(dir))
		return {};
	path.remove_prefix(dir.size());
	if (!dir.ends_with('/')) {
		if (!path.starts_with('/'))
			return {};
		path.remove_prefix(1);
	}
	return is_plain_relative_path(path) ? path : std::string_view();
}

static bool is_directory(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string daemon_state::mount_point_error(const device &d) const
{
	if (!d.mounted())
		return "";
	bool fits = d.mntpt[0] == '/' ? !part_below(mount_dir_, d.mntpt).empty() || is_directory(d.mntpt)
	                              : is_plain_relative_path(d.mntpt);
	return fits ? "" : "mntpt= must lie under " + mount_dir_ + " or name an existing directory";
}

// A device may come mounted: a relative mount point is a directory under
// the mount-point directory, made as needed, and so is an absolute one
// there; one elsewhere is an existing directory, used as it is.
std::string daemon_state::settle_mount_point(device &d)
{
	if (!d.mounted())
		return "";
	if (auto error = mount_point_error(d); !error.empty())
		return error;
	std::string inner;
	if (d.mntpt[0] != '/') {
		inner = d.mntpt;
		d.mntpt = path_in(mount_dir_, inner);
	} else
		inner = part_below(mount_dir_, d.mntpt);
	if (inner.empty() || is_directory(d.mntpt))
		return "";
	if (int error = dirs_.make(mount_dir_, inner))
		return "cannot make mount point " + d.mntpt + ": " + std::strerror(error);
	d.own_mntpt = true;
	return "";
}

// A directory that the simulator found stays, and so does one that
// someone filled.
void daemon_state::release_mount_point(const device &d)
{
	if (d.mounted() && d.own_mntpt)
		dirs_.remove(d.mntpt);
}

std::string daemon_state::start(std::vector<device> devices)
{
	devices_ = std::move(devices);
	for (auto &d : devices_)
		if (auto error = settle_mount_point(d); !error.empty())
			return error;
	for (const auto &d : devices_)
		if (auto error = make_node(d); !error.empty())
			return error;
	return "";
}

void daemon_state::release()
{
	nodes_.remove_all();
	dirs_.remove_all();
}

// A device whose node cannot be made is not reported: clients could not
// use it, and the daemon reports only devices that exist.
std::string daemon_state::make_node(const device &d)
{
	if (int error = nodes_.make(d.dev))
		return "cannot make device node " + nodes_.node_path(d.dev) + ": " + std::strerror(error);
	return "";
}

std::string daemon_state::greeting() const
{
	std::string text;
	for (const auto &d : devices_)
		text += format_add_line(d) + "\n";
	return text + "=\n";
}

std::string daemon_state::add(device d, outcome &out)
{
	if (find(d.dev))
		return "device " + d.dev + " is already present";
	if (auto error = mount_point_error(d); !error.empty())
		return error;
	if (auto error = make_node(d); !error.empty())
		return error;
	if (auto error = settle_mount_point(d); !error.empty()) {
		nodes_.remove(d.dev);
		return error;
	}
	out.to_all.push_back(format_add_line(d));
	devices_.push_back(std::move(d));
	return "";
}

std::string daemon_state::remove(std::string_view path, outcome &out)
{
	device *d = find(path);
	if (!d)
		return "no device " + std::string(path);
	release_mount_point(*d);
	drop(path, out);
	return "";
}

void daemon_state::drop(std::string_view path, outcome &out)
{
	// The node goes first, as a device's node does when it is pulled out.
	nodes_.remove(std::string(path));
	out.to_all.push_back("-:dev=" + std::string(path));
	std::erase_if(devices_, [path](const device &d) { return d.dev == path; });
}

static std::string label_from_file_name(const std::string &image)
{
	std::string name = image.substr(image.find_last_of('/') + 1);
	if (size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
		name.erase(dot);
	for (auto &c : name)
		if (c == ':' || static_cast<unsigned char>(c) < 0x20)
			c = '_';
	return name;
}

static bool is_iso_image(const std::string &image)
{
	size_t dot = image.find_last_of('.');
	if (dot == std::string::npos)
		return false;
	std::string ext = image.substr(dot + 1);
	std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
	return ext == "iso";
}

outcome daemon_state::attach_image(const std::string &image, long long size)
{
	int unit = 0;
	while (find("/dev/md" + std::to_string(unit)))
		unit++;
	device d;
	d.dev = "/dev/md" + std::to_string(unit);
	d.volid = label_from_file_name(image);
	d.cmds = {"mount", "unmount", "size"};
	d.mediasize = size;
	if (is_iso_image(image)) {
		d.type = "DATACD";
		d.fs = "cd9660";
		d.used = size;
	} else {
		d.type = "HDD";
		d.used = size / 8 * 3 / 512 * 512;
	}
	outcome out;
	if (int error = nodes_.make(d.dev)) {
		// Told with the system's error number, as a failing attach is.
		warn_line("mdattach: cannot make device node " + nodes_.node_path(d.dev) + ": " +
		          std::strerror(error));
		out.reply = refusal(error < 256 ? error : code_invalid_argument, "mdattach");
		return out;
	}
	out.reply = "O:command=mdattach:dev=" + d.dev;
	out.to_all.push_back(format_add_line(d));
	devices_.push_back(std::move(d));
	return out;
}

} // namespace sim
