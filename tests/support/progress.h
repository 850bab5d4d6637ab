// Signs of life for the waits of the tests. A wait gives up only once
// nothing it watches has moved for its limit, never because the whole run
// took long: a busy machine makes a test slow, not failed.
//
// What moves: the output of every running e2e::Child, the bytes and
// connections every FakeDaemon has received, and whatever a test watches
// itself:
//
//   std::atomic<std::uint64_t> done{0};
//   progress::Watch watched([&] { return done.load(); });
#ifndef TESTS_SUPPORT_PROGRESS_H
#define TESTS_SUPPORT_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <functional>

namespace progress {

// A count that grows while the work goes on. Any thread may call it, at
// any time while it is watched, so it must neither block nor race.
using Sign = std::function<std::uint64_t()>;

// While it lives, its sign counts as progress for every wait of the test
// support.
class Watch {
public:
	explicit Watch(Sign sign);
	~Watch();
	Watch(const Watch &) = delete;
	Watch &operator=(const Watch &) = delete;

	std::uint64_t count() const { return sign_(); }

private:
	Sign sign_;
};

// The sum of every watched sign now.
std::uint64_t total();

// The clock of one wait: it runs out once the watched signs, and the
// wait's own sign if it has one, have stood still for the limit.
class Stall {
public:
	using Clock = std::chrono::steady_clock;

	explicit Stall(Clock::duration limit, Sign own = {});

	// Looks at the signs: true once they have not moved for the limit.
	bool stalled();
	// How long a wait may block before it looks again: what is left of the
	// limit, and no more than a short while, since a sign may move
	// without waking it.
	std::chrono::milliseconds next_look() const;

private:
	std::uint64_t signs() const;

	Clock::duration limit_;
	Sign own_;
	std::uint64_t seen_;
	Clock::time_point moved_;
};

}  // namespace progress

#endif
