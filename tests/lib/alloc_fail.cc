// Link-time wrappers around the allocator (-Wl,--wrap=...).
#include "alloc_fail.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void *__real_malloc(size_t n);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t n);
char *__real_strdup(const char *s);
void __real_free(void *p);
}

namespace {

// Countdown per kind, the last for any kind; 0 means disarmed. Per thread,
// so the fake daemon's thread never consumes a failure meant for the
// library call under test.
thread_local int countdown[5];
thread_local long held;

bool count_down(Alloc kind)
{
	int &c = countdown[static_cast<int>(kind)];
	return c != 0 && --c == 0;
}

bool should_fail(Alloc kind)
{
	// Both counters advance on every call.
	bool of_kind = count_down(kind);
	bool of_any = count_down(Alloc::any);
	if (!of_kind && !of_any)
		return false;
	errno = ENOMEM;
	return true;
}

template <typename T>
T *counted(T *block)
{
	held += block != nullptr;
	return block;
}

}  // namespace

void fail_alloc(Alloc kind, int nth)
{
	countdown[static_cast<int>(kind)] = nth;
}

void reset_alloc_failures()
{
	for (int &c : countdown)
		c = 0;
}

long allocations_held()
{
	return held;
}

bool alloc_failure_armed()
{
	for (int c : countdown)
		if (c != 0)
			return true;
	return false;
}

extern "C" {

void *__wrap_malloc(size_t n)
{
	return should_fail(Alloc::malloc) ? nullptr : counted(__real_malloc(n));
}

void *__wrap_calloc(size_t n, size_t size)
{
	return should_fail(Alloc::calloc) ? nullptr : counted(__real_calloc(n, size));
}

void *__wrap_realloc(void *p, size_t n)
{
	if (should_fail(Alloc::realloc))
		return nullptr;
	return p ? __real_realloc(p, n) : counted(__real_realloc(p, n));
}

char *__wrap_strdup(const char *s)
{
	return should_fail(Alloc::strdup) ? nullptr : counted(__real_strdup(s));
}

void __wrap_free(void *p)
{
	held -= p != nullptr;
	__real_free(p);
}

}
