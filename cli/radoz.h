// The tool's globals and what its source files share.
#ifndef RADOZ_RADOZ_H
#define RADOZ_RADOZ_H

#include <pthread.h>

#include <cstdint>
#include <cstdlib>

#include "qelmc.h"

// The one connection to the daemon, used under handle_mtx once other
// threads exist.
extern qelmc_t *handle;
extern pthread_mutex_t handle_mtx;

// Lower-case name of a device type code; "" for types without one.
const char *type_name(uint8_t type);
// The text of a daemon's refusal code, also for codes without a text.
class refusal_text {
public:
	explicit refusal_text(int code);
	refusal_text(const refusal_text &) = delete;
	refusal_text &operator=(const refusal_text &) = delete;
	const char *c_str() const { return text_; }

private:
	const char *text_;
	char unknown_[40];
};

// Text that whoever formats a stick chooses (labels, and paths and mount
// points from the daemon), as it may be shown on descriptor fd: on a
// terminal, control characters become '?', as ls shows them, so that a
// label cannot rewrite the user's screen; elsewhere every byte stays, as
// scripts rely on exact output. A null text is shown as "(null)". Only a
// text that has something to replace is copied.
class shown {
public:
	shown(const char *text, int fd);
	~shown() { free(copy_); }
	shown(const shown &) = delete;
	shown &operator=(const shown &) = delete;
	const char *c_str() const { return copy_ ? copy_ : text_; }

private:
	const char *text_;
	char *copy_ = nullptr;
};
// Whether the descriptor (standard output or error) is a terminal; asked
// once per descriptor, before main() runs.
bool on_terminal(int fd);
// The heap copy of "DIR/NAME", DIR being the first dir_len bytes of dir;
// null when memory ran out.
char *path_in(const char *dir, size_t dir_len, const char *name);

[[noreturn]] void print_usage();
// Exits with status 0, or 1 when standard output could not be written:
// a result that was lost must not end with success.
[[noreturn]] void exit_after_output();

// Event hooks: the index is the event code.
enum hook_event : unsigned { HOOK_MOUNT, HOOK_UNMOUNT, HOOK_ADD, HOOK_REMOVE };
constexpr unsigned NHOOKS = 4;

struct hook {
	int argc;          // words of the command; 0 = no hook for the event
	char **argv;       // into the program's argument vector, not terminated
	const char *name;  // the event's name on the command line
};
extern hook hooks[NHOOKS];

// Takes the -L that getopt has just returned: stores the hook, moves optind
// past its ";" and sets *listen. Ends the program on a malformed hook.
void parse_hook(int argc, char *argv[], bool *listen);
// Runs the event's hook for the device and waits for it; returns at once
// when the event has none. The caller holds handle_mtx.
void run_hook(unsigned event, const qelmc_dev_t *dev);

// Devices and labels that the automounter leaves alone (-b).
constexpr unsigned MAX_BLISTSZ = 256;
extern char *blacklist[MAX_BLISTSZ];
extern unsigned blistsz;

// True when the device matches an entry of the blacklist.
bool is_blacklisted(const qelmc_dev_t *dev);

// The long-running modes: the automounter (with its auto-unmount threads)
// and the listener. Ends only by ending the program. With keep_running the
// loop connects itself, once the automounter holds its lock; otherwise the
// handle is connected already.
[[noreturn]] void event_loop(bool automount, bool auto_unmount);

// -r: the listener or the automounter waits for duzed instead of ending
// when it cannot be reached or goes away. Set before any thread starts.
extern bool keep_running;
// Allocates the handle and connects it, waiting for as long as the daemon
// cannot be reached; a refusal ends the program.
void connect_when_daemon_is_up();
// Called under handle_mtx once the loss of the connection has been fetched:
// waits without the mutex until the daemon is back, and returns holding it
// again, connected, with the events missed meanwhile queued.
void reconnect_when_daemon_is_back();

// Seconds between auto-unmount attempts (-U).
extern long unmount_time;

// Makes the event loop act on lines that another thread's command left
// queued, without waiting for new data from the daemon.
void wake_event_loop();

// Auto-unmount threads. Set up once before the first start; the callers of
// start_unmount_thread, wake_unmount_threads and has_unmount_thread hold
// handle_mtx. A thread frees its record when the device has been removed;
// a removed record that no thread looks after is the loop's to free.
void prepare_unmount_threads();
void start_unmount_thread(const qelmc_dev_t *dev);
// At an unmount event: dismisses every thread whose device is not mounted
// now, which ends when it next runs, and wakes them all.
void wake_unmount_threads();
bool has_unmount_thread(const qelmc_dev_t *dev);

// The mode options of a one-shot command, and what they pass on.
struct oneshot_options {
	bool eject, image, mount, size, unmount, speed;
	bool force;
	long speed_value;
};

// Runs the command on the operand (modified in place) and ends the process
// with the daemon's verdict: status 0 only when the daemon said "O".
[[noreturn]] void run_oneshot(char *operand, const oneshot_options &opts);

#endif
