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

// text is set to the built-in scenario first, so an empty path uses it; a file that cannot be
// opened or fails while read is reported and returns false.
static bool read_scenario(const std::string &path, std::string &text)
{
	text = sim::default_scenario_text();
	if (path.empty())
		return true;
	std::ifstream file(path);
	if (file.is_open())
		text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
	if (!file.is_open() || file.bad()) {
		sim::warn_line(path + ": cannot read the scenario");
		return false;
	}
	return true;
}

// Mount points are judged against the mount-point directory, so it is
// made before the scenario is read.
static std::string load_scenario(const std::string &path, const std::string &text,
                                 sim::daemon_state &state, sim::scenario &out)
{
	// state's mount_point_error checks each device's mount point during parsing; a failing message
	// is prefixed with the scenario's name.
	std::string error = sim::parse_scenario(
		text, out, [&state](const sim::device &d) { return state.mount_point_error(d); });
	if (!error.empty())
		error = (path.empty() ? "built-in scenario" : path) + ": " + error;
	return error;
}

static std::string default_mount_dir(const std::string &socket_path)
{
	size_t slash = socket_path.find_last_of('/');
	if (slash == std::string::npos)
		return "duzed-media";
	// Puts duzed-media beside the socket: /run/s.sock gives /run/duzed-media, /s.sock gives
	// /duzed-media, and a bare s.sock gives the relative duzed-media.
	return socket_path.substr(0, slash == 0 ? 1 : slash) + (slash == 0 ? "" : "/") + "duzed-media";
}

static sim::server_config config_of(const sim::options &o)
{
	return {o.socket_path, o.control_path, o.refuse, o.verbose};
}

int main(int argc, char **argv)
{
	sim::options o = sim::parse_options(argc, argv);
	// Printing the scenario and sending a control request both end the run before any directory or
	// node is made.
	if (o.print_scenario) {
		std::fputs(std::string(sim::default_scenario_text()).c_str(), stdout);
		return 0;
	}
	if (!o.request.empty())
		return sim::send_control_request(o.control_path, o.request);

	std::string text;
	if (!read_scenario(o.scenario_path, text))
		return 1;
	sim::daemon_state state(o.mount_dir.empty() ? default_mount_dir(o.socket_path) : o.mount_dir,
	                        o.node_dir);
	sim::scenario s;
	std::string error = state.prepare_mount_dir();
	if (error.empty())
		error = load_scenario(o.scenario_path, text, state, s);
	if (error.empty())
		error = state.start(std::move(s.devices));
	int status = 1;
	if (!error.empty())
		sim::warn_line(error);
	else
		status = sim::run_server(state, std::move(s.changes), config_of(o));
	// Runs on every path once state exists, errors included, so the directories and nodes made so
	// far are taken away.
	state.release();
	return status;
}
