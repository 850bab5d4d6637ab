// Allocation failures on demand: the library's test binary is linked with
// the allocator wrapped, and a test arms one of the calls to fail. The
// wrappers also count the blocks held.
#ifndef TESTS_LIB_ALLOC_FAIL_H
#define TESTS_LIB_ALLOC_FAIL_H

// `any` counts the calls of all four kinds together.
enum class Alloc { malloc, calloc, realloc, strdup, any };

// The nth call (1 = the next one) of that kind made by this thread fails
// with ENOMEM; later calls succeed again.
void fail_alloc(Alloc kind, int nth = 1);
// Disarms every pending failure of this thread.
void reset_alloc_failures();
// True while a failure armed by this thread has not struck yet.
bool alloc_failure_armed();

// Blocks that this thread's calls have allocated and not freed yet; a
// realloc of a block counts as neither.
long allocations_held();

// Disarms on scope exit, so a failing assertion cannot leak an armed failure.
struct AllocFailureScope {
	AllocFailureScope(Alloc kind, int nth = 1) { fail_alloc(kind, nth); }
	~AllocFailureScope() { reset_alloc_failures(); }
	AllocFailureScope(const AllocFailureScope &) = delete;
	AllocFailureScope &operator=(const AllocFailureScope &) = delete;
};

#endif
