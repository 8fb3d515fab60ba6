// Time as the loops, intervals, time-outs and back-offs see it. Code that waits takes a
// `Clock&` so tests can drive time by hand with FakeClock and run in milliseconds;
// everything else uses `real_clock()`.
//
// Waiting goes through `sleep_until` with a stop token, so a stopping thread wakes at once
// instead of finishing its sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>

namespace framewell::base {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using SystemTimePoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic: for deadlines and elapsed time.
  virtual TimePoint now() const = 0;
  // Wall-clock time: for timestamps.
  virtual SystemTimePoint system_now() const = 0;

  // Returns true once `deadline` has passed, false as soon as `stop` is requested (also
  // when it already was). A deadline in the past returns at once.
  virtual bool sleep_until(std::stop_token stop, TimePoint deadline) = 0;

  bool sleep_for(std::stop_token stop, Duration duration) {
    return sleep_until(std::move(stop), now() + duration);
  }
};

// The system's clocks; one instance for the whole process.
Clock& real_clock();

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
