// duzed-sim: a stand-in for the duzed device daemon, for trying the tool
// and its library on machines where the daemon does not run.
#include "commands.h"
#include "control.h"
#include "log.h"
#include "options.h"
#include "scenario.h"
#include "server.h"

#include <cstdio>
#include <fstream>
#include <iterator>

static bool load_scenario(const std::string &path, sim::scenario &out)
{
	std::string text(sim::default_scenario_text());
	if (!path.empty()) {
		std::ifstream file(path);
		if (file.is_open())
			text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
		if (!file.is_open() || file.bad()) {
			sim::warn_line(path + ": cannot read the scenario");
			return false;
		}
	}
	std::string error = sim::parse_scenario(text, out);
	if (!error.empty())
		sim::warn_line((path.empty() ? "built-in scenario" : path) + ": " + error);
	return error.empty();
}

static std::string default_mount_dir(const std::string &socket_path)
{
	size_t slash = socket_path.find_last_of('/');
	if (slash == std::string::npos)
		return "duzed-media";
	return socket_path.substr(0, slash == 0 ? 1 : slash) + (slash == 0 ? "" : "/") + "duzed-media";
}

static sim::server_config config_of(const sim::options &o)
{
	return {o.socket_path, o.control_path, o.refuse, o.verbose};
}

int main(int argc, char **argv)
{
	sim::options o = sim::parse_options(argc, argv);
	if (o.print_scenario) {
		std::fputs(std::string(sim::default_scenario_text()).c_str(), stdout);
		return 0;
	}
	if (!o.request.empty())
		return sim::send_control_request(o.control_path, o.request);

	sim::scenario s;
	if (!load_scenario(o.scenario_path, s))
		return 1;
	sim::daemon_state state(std::move(s.devices),
	                        o.mount_dir.empty() ? default_mount_dir(o.socket_path) : o.mount_dir,
	                        o.node_dir);
	std::string error = state.prepare_mount_points();
	if (error.empty())
		error = state.make_device_nodes();
	int status = 1;
	if (!error.empty())
		sim::warn_line(error);
	else
		status = sim::run_server(state, std::move(s.changes), config_of(o));
	state.release_device_nodes();
	state.release_mount_points();
	return status;
}
