// The daemon's side of the conversation: the device set, the greeting and
// the answer to each command line. No I/O beyond the mount-point
// directories, so the socket loop decides who receives what.
#pragma once

#include "device.h"
#include "directories.h"
#include "nodes.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum daemon_code : int {
	code_already_mounted = 257,
	code_permission_denied = 258,
	code_not_mounted = 259,
	code_device_busy = 260,
	code_no_such_device = 261,
	code_too_many_connections = 262,
	code_not_ejectable = 263,
	code_unknown_command = 264,
	code_unknown_option = 265,
	code_syntax_error = 266,
	code_mount_failed = 270,
	code_invalid_argument = 271,
	code_command_too_long = 272,
	code_invalid_command_string = 273,
	code_not_regular_file = 275,
};

// Longer command lines are refused; longest path plus quotes and word.
constexpr size_t max_command_length = 4096 + 64;

// Lines are kept without their "\n".
struct outcome {
	std::string reply; // for the client that sent the command
	std::vector<std::string> to_others;
	std::vector<std::string> to_all; // after the reply, the sender included
	bool close_sender = false;
};

// "E:code=N" with command= and dev= when they are known and fit in a field.
std::string refusal(int code, std::string_view word = {}, std::string_view dev = {});

class daemon_state {
public:
	// node_dir stands for /dev; empty: no device nodes are made.
	daemon_state(std::string mount_dir, std::string node_dir = {});
	daemon_state(const daemon_state &) = delete;
	daemon_state &operator=(const daemon_state &) = delete;

	// Makes the mount-point directory and learns its resolved name.
	// Returns an error text, empty on success.
	std::string prepare_mount_dir();

	// Why d cannot come in mounted: a relative mount point that leaves
	// the mount-point directory, or an absolute one outside it that is
	// no existing directory. Empty when it can.
	std::string mount_point_error(const device &d) const;

	// Takes in the devices present from the start: makes the mount points
	// they name and their nodes. Returns an error text, empty on success.
	std::string start(std::vector<device> devices);

	// Takes away the nodes and the directories the simulator made, on
	// the way out.
	void release();

	// One "+" line per device, then "=", each with its "\n".
	std::string greeting() const;

	outcome execute(std::string_view line);

	// Hot-plug. Each returns an error text, empty on success, and puts
	// the lines every client has to see into out.to_all.
	std::string add(device d, outcome &out);
	std::string remove(std::string_view path, outcome &out);

	const std::vector<device> &devices() const { return devices_; }
	device *find(std::string_view path);

private:
	outcome do_mount(std::string_view rest);
	outcome do_unmount(std::string_view rest);
	outcome do_eject(std::string_view rest);
	outcome do_size(std::string_view rest);
	outcome do_speed(std::string_view rest);
	outcome do_mdattach(std::string_view rest);
	outcome do_quit(std::string_view rest);
	outcome attach_image(const std::string &image, long long size);
	std::string settle_mount_point(device &d);
	void release_mount_point(const device &d);
	std::string make_node(const device &d);
	void drop(std::string_view path, outcome &out);

	std::vector<device> devices_;
	std::string mount_dir_;
	made_directories dirs_; // the mount points' and the nodes'
	device_nodes nodes_;
};

} // namespace sim
