// Platform differences of the tool, in one place.
#ifndef RADOZ_COMPAT_H
#define RADOZ_COMPAT_H

#include <err.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

// glibc's getopt reorders the arguments unless the option string starts with
// "+"; the BSDs never reorder and take "+" for an option letter.
#if defined(__GLIBC__)
#define GETOPT_POSIX_PREFIX "+"
#else
#define GETOPT_POSIX_PREFIX ""
#endif

// The name that err() and warn() put in front of their messages.
#if defined(__GLIBC__)
inline const char *program_name() { return program_invocation_short_name; }
#else
inline const char *program_name() { return getprogname(); }
#endif

// A line for a user who finds no daemon where it cannot run; null where
// it does.
#if defined(__linux__)
inline const char *daemon_stand_in()
{
	return "On Linux, duzed-sim(1) plays the daemon; 'make try' opens a shell beside it";
}
#else
inline const char *daemon_stand_in() { return nullptr; }
#endif

#endif
