// End-to-end testing of a real program: a private /run for the test process,
// so a fake daemon can listen on the fixed socket path, and a runner that
// starts the program without a shell and captures what it writes.
#ifndef TESTS_SUPPORT_E2E_H
#define TESTS_SUPPORT_E2E_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patience.h"
#include "progress.h"

namespace e2e {

// Gives this process a mount namespace of its own with an empty temporary
// directory over /run (and so over /var/run), for the children it starts as
// well. Where an ordinary user may not make one, the mount namespace lies in
// a user namespace of its own, where the process and its children are uid 0
// (as with `unshare -r`): the password database then gives them root's
// home directory, and files of other users stay as closed as before.
// Construct it in main() before anything starts a thread; it leaves the
// namespace alone when the binary is only asked to list its tests.
// The destructor unmounts the directory and removes it.
class PrivateRun {
public:
	PrivateRun(int argc, char **argv);
	~PrivateRun();
	PrivateRun(const PrivateRun &) = delete;
	PrivateRun &operator=(const PrivateRun &) = delete;

private:
	std::string dir_;
};

// Call first in a test (or its SetUp): skips the test when there is no
// private /run, or fails it when the environment says it is CI (CI=true),
// where the namespace must work.
void require_private_run();

// The same for a test that runs a program with RunOptions::home_over or
// passwd_over outside a private /run: skips it (fails it under CI) where a
// child may not make a mount namespace, not even in a user namespace.
void require_own_mount_namespace();

// True only inside the private /run that PrivateRun set up for this very
// process: the marker it leaves there is invisible everywhere else.
bool inside_private_run();

struct RunOptions {
	std::vector<std::string> env;  // "NAME=value" sets NAME, "NAME" removes it
	std::string cwd;               // empty: the test's own directory
	// A directory that the program finds as its user's home directory in
	// the password database (whatever HOME says): in a mount namespace of
	// the program's own, /etc/passwd shows a copy whose entry for the user
	// names this directory. The real home need not exist and stays
	// untouched. Where the process may not make a mount namespace, the
	// program's lies in a user namespace where it keeps its ids. Empty: the
	// real database.
	std::string home_over{};  // {}: initialisers of env and cwd alone stay warning-free
	// A file that the program sees in place of /etc/passwd, in such a
	// namespace, home directories and all: it replaces the copy that
	// home_over makes. Empty: the real one, or that copy.
	std::string passwd_over{};
	// Standard error is a pseudo-terminal in raw mode (what the program
	// writes comes back unchanged) instead of a file: the program finds a
	// terminal there, as with a person watching.
	bool stderr_terminal{};
	// With stderr_terminal: standard output goes to the same terminal, and
	// RunResult::err holds what the program wrote to both.
	bool stdout_terminal{};
};

struct RunResult {
	std::string out;  // everything written to standard output
	std::string err;  // everything written to standard error
	int status = -1;  // exit status, or -1 when it did not exit by itself
	int signal = 0;   // the signal that ended it, else 0
};

// How long a program may go without progress before it is killed and the
// test fails. Progress is anything that progress.h watches: the program's
// output, what a fake daemon receives from it, a test's own signs.
inline constexpr std::chrono::seconds kRunLimit = ::kPatience;

// A program running as a child: standard input is /dev/null, the outputs go
// to unnamed files, so nothing the program writes can ever block it (a
// terminal on standard error is read on and on while the runner waits).
// argv[0] is the program's file name without its directory. While it
// lives, what the program writes counts as progress for every wait: bytes
// in files, complete lines on a terminal.
class Child {
public:
	Child(const std::string &program, const std::vector<std::string> &args,
	    const RunOptions &options = {});
	~Child();  // kills the program if it still runs
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;

	pid_t pid() const { return pid_; }
	// Waits until what the program has written to standard error holds
	// text; false when the program ends first or nothing has made progress
	// for the limit (without failing the test). The program goes on running.
	bool await_err(const std::string &text,
	    std::chrono::seconds limit = kRunLimit);
	// Waits for the end, however long the program takes while it makes
	// progress; once nothing has made progress for the limit, the program
	// is killed and the test fails. Call once.
	RunResult wait(std::chrono::seconds limit = kRunLimit);

private:
	// Takes what has come through the terminal, waiting at most timeout for
	// the first of it: 1 = some text, 0 = none yet, -1 = every writer has
	// closed it and all is read.
	int read_terminal(std::chrono::milliseconds timeout);
	std::string err_so_far();
	// True once the program has ended; it is left for wait() to reap.
	bool ended() const;
	bool reap_reading(int *wstatus, progress::Stall &stall);
	// The bytes that the program has written to files, and the lines to
	// the terminal (a spinner redraws one line without end); any thread
	// may ask.
	std::uint64_t output_progress() const;

	pid_t pid_ = -1;
	int out_fd_ = -1;
	int err_fd_ = -1;  // the file, or the terminal's master side
	bool terminal_ = false;
	bool terminal_open_ = true;
	std::string terminal_text_;  // read from the terminal so far
	std::atomic<std::uint64_t> terminal_lines_{0};  // in terminal_text_
	std::string name_;
	std::string passwd_copy_;  // made for home_over, removed at the end
	std::optional<progress::Watch> output_;  // watches output_progress()
};

inline RunResult run(const std::string &program,
    const std::vector<std::string> &args,
    const RunOptions &options = {})
{
	return Child(program, args, options).wait();
}

}  // namespace e2e

#endif
