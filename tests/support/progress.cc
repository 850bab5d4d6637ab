/*
 * Registers each live Watch in a mutex-guarded list that total() sums from any thread; a Stall
 * samples that sum plus its own sign and times how long it has stood still.
 */
#include "progress.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace progress {

// Every wait may look at the watches, from any thread.
static std::mutex watches_mutex;
static std::vector<const Watch *> watches;

Watch::Watch(Sign sign) : sign_(std::move(sign))
{
	std::lock_guard lock(watches_mutex);
	watches.push_back(this);
}

Watch::~Watch()
{
	std::lock_guard lock(watches_mutex);
	std::erase(watches, this);
}

std::uint64_t total()
{
	std::lock_guard lock(watches_mutex);
	std::uint64_t sum = 0;
	for (const Watch *w : watches)
		sum += w->count();
	return sum;
}

Stall::Stall(Clock::duration limit, Sign own)
    : limit_(limit), own_(std::move(own)), seen_(signs()),
      moved_(Clock::now())
{
}

std::uint64_t Stall::signs() const { return (own_ ? own_() : 0) + total(); }

bool Stall::stalled()
{
	std::uint64_t now_seen = signs();
	auto now = Clock::now();
	// Any change, even a fall when a Watch ends and its count leaves the sum, restarts the limit.
	if (now_seen != seen_) {
		seen_ = now_seen;
		moved_ = now;
	}
	return now - moved_ >= limit_;
}

std::chrono::milliseconds Stall::next_look() const
{
	using namespace std::chrono_literals;
	// With a 30s limit and the last move 29.95s ago this gives 50ms; past the limit it is negative
	// and clamps to 0.
	auto left = std::chrono::ceil<std::chrono::milliseconds>(
	    moved_ + limit_ - Clock::now());
	return std::clamp<std::chrono::milliseconds>(left, 0ms, 100ms);
}

}  // namespace progress
