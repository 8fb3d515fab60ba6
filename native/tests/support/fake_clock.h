// A clock for tests: time moves only when the test says so, so loops, intervals, time-outs
// and back-offs run in milliseconds. Kept in the base namespace beside the Clock it stands in
// for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>

#include "base/time/clock.h"

namespace framewell::base {

// A clock for tests: time moves only when the test calls `advance`. Sleepers wake when
// an advance takes time past their deadline, or when their stop token fires.
class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary fixed instant, far from the epoch so that subtracting a period
  // never underflows.
  FakeClock();

  TimePoint now() const override;
  SystemTimePoint system_now() const override;
  bool sleep_until(std::stop_token stop, TimePoint deadline) override;

  // Moves both clocks forward and wakes the sleepers whose deadline has come.
  void advance(Duration duration);

  // How many threads wait here for a deadline that has not come yet.
  std::size_t sleepers() const;
  // Blocks (in real time) until at least `count` threads sleep here, so a test knows a
  // loop has reached its wait before it advances time. False after `real_timeout`.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds real_timeout = std::chrono::seconds(60)) const;

 private:
  std::size_t sleepers_locked() const;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  TimePoint now_;
  SystemTimePoint system_now_;
  std::multiset<TimePoint> deadlines_;
};

}  // namespace framewell::base
