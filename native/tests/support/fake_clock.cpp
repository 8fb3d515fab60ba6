#include "support/fake_clock.h"

#include <iterator>

namespace framewell::base {

FakeClock::FakeClock()
    : now_(TimePoint(std::chrono::hours(24 * 365))),
      system_now_(SystemTimePoint(std::chrono::seconds(1'700'000'000))) {}

Clock::TimePoint FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Clock::SystemTimePoint FakeClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_now_;
}

bool FakeClock::sleep_until(std::stop_token stop, TimePoint deadline) {
  std::unique_lock lock(mutex_);
  if (stop.stop_requested()) return false;
  if (now_ >= deadline) return true;
  auto entry = deadlines_.insert(deadline);
  changed_.notify_all();
  changed_.wait(lock, stop, [&] { return now_ >= deadline; });
  deadlines_.erase(entry);
  changed_.notify_all();
  return !stop.stop_requested();
}

void FakeClock::advance(Duration duration) {
  {
    std::lock_guard lock(mutex_);
    now_ += duration;
    system_now_ += std::chrono::duration_cast<SystemTimePoint::duration>(duration);
  }
  changed_.notify_all();
}

std::size_t FakeClock::sleepers_locked() const {
  // A sleeper whose deadline has come counts as awake even before its thread has run, so
  // a test that advances and then waits for the sleeper sees it only once it sleeps again.
  return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(now_), deadlines_.end()));
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_locked();
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] { return sleepers_locked() >= count; });
}

}  // namespace framewell::base
