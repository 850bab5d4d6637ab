// How long the tests wait while nothing makes progress (progress.h), or
// for one single thing that must happen, before they give up and fail.
// Sanitizers make every program several times slower.
#ifndef TESTS_SUPPORT_PATIENCE_H
#define TESTS_SUPPORT_PATIENCE_H

#include <chrono>

#ifdef QELMC_SANITIZED
inline constexpr std::chrono::seconds kPatience{120};
#else
inline constexpr std::chrono::seconds kPatience{30};
#endif

#endif
