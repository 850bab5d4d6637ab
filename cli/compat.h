// Platform differences of the tool, in one place.
#ifndef RADOZ_COMPAT_H
#define RADOZ_COMPAT_H

#include <err.h>
#include <unistd.h>

// glibc's getopt reorders the arguments unless the option string starts with
// "+"; the BSDs never reorder and take "+" for an option letter.
#if defined(__GLIBC__)
#define GETOPT_POSIX_PREFIX "+"
#else
#define GETOPT_POSIX_PREFIX ""
#endif

#endif
