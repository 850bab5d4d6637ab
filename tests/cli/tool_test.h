// The fixture of the tool's end-to-end tests: a fake daemon on the tool's
// fixed socket path, and the tool itself, run as a child.
#ifndef TESTS_CLI_TOOL_TEST_H
#define TESTS_CLI_TOOL_TEST_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e.h"
#include "fake_daemon.h"

inline const std::string kSocketPath = "/var/run/duzed.socket";

// What every command-line error writes to standard error.
// What a listener or an automounter says when the daemon hangs up.
inline const std::string kHungUp =
	"radoz-ode: Lost connection Error: read_event(): Lost connection to DUZED\n";

// The daemon's line for a mountable USB stick, with more fields if given.
inline std::string add_line(const std::string &dev, const std::string &fields = "")
{
	return "+:dev=" + dev + ":type=USBDISK:cmds=mount" + fields;
}

inline const std::string kUsage =
	"Usage: radoz-ode [-r] -L <event> <command> [arg ...] ; [ -L ...]\n"
	"       radoz-ode -a [-r] [-b dev1,dev2,...] [-U <time>] "
	"[[-L <event> <command> [arg ...] ; [-L ...]]\n"
	"       radoz-ode {{-e | -u} [-f] | {-m | -s | -v <speed>}} <device>\n"
	"       radoz-ode {-e | -u} [-f] <mount point>\n"
	"       radoz-ode -i <disk image>\n"
	"       radoz-ode -l\n"
	"       radoz-ode -V\n"
	"       radoz-ode [-h]\n";

class ToolTest : public ::testing::Test {
protected:
	void SetUp() override { e2e::require_private_run(); }
	void TearDown() override;

	// Runs radoz-ode with these arguments and waits for its end.
	e2e::RunResult run(const std::vector<std::string> &args,
	    const e2e::RunOptions &options = {})
	{
		return e2e::run(RADOZ_ODE_PATH, args, options);
	}
	// Starts radoz-ode without waiting, for a tool that stays running.
	e2e::Child start(const std::vector<std::string> &args,
	    const e2e::RunOptions &options = {})
	{
		return e2e::Child(RADOZ_ODE_PATH, args, options);
	}

	// A socket file on the daemon's path with nobody listening on it: its
	// socket was bound, and made to listen if asked, then closed.
	void leave_dead_socket(bool listened = false);
	// A directory of this test's own (files, a HOME), removed afterwards.
	const std::string &scratch();
	// An empty directory in scratch() that a run can take for its user's
	// home (RunOptions::home_over), so that the automounter's lock file
	// lands there.
	std::string private_home();

	// The words of "-L event record-args FILE word... ;": the hook appends
	// the event's name and its expanded words as one line of FILE. program
	// may name a copy of record-args.
	static std::vector<std::string> recording_hook(const std::string &event,
	    const std::string &file, const std::vector<std::string> &words,
	    const std::string &program = RECORD_ARGS_PATH);
	// The lines of a file of record-args, each split at its tabs; waits until
	// there are at least n lines (fails the test once nothing has made
	// progress for FakeDaemon::kPatience, and returns what is there).
	static std::vector<std::vector<std::string>> wait_for_records(
	    const std::string &file, size_t n);
	// The records now, without waiting.
	static std::vector<std::vector<std::string>> records(const std::string &file);

	FakeDaemon daemon{kSocketPath};

private:
	std::string scratch_;
};

#endif
