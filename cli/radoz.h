// The tool's globals and what its source files share.
#ifndef RADOZ_RADOZ_H
#define RADOZ_RADOZ_H

#include <pthread.h>

#include <cstdint>

#include "qelmc.h"

// The one connection to the daemon, used under handle_mtx once other
// threads exist.
extern qelmc_t *handle;
extern pthread_mutex_t handle_mtx;

// Lower-case name of a device type code; "" for types without one.
const char *type_name(uint8_t type);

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

// Devices and labels that the automounter leaves alone (-b).
constexpr unsigned MAX_BLISTSZ = 256;
extern char *blacklist[MAX_BLISTSZ];
extern unsigned blistsz;

// Seconds between auto-unmount attempts (-U).
extern long unmount_time;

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
