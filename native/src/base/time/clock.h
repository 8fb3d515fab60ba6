// Time as the loops, intervals, time-outs and back-offs see it. Code that waits takes a
// `Clock&` so tests can drive time by hand (support/fake_clock.h) and run in milliseconds;
// everything else uses `real_clock()`.
//
// Waiting goes through `sleep_until` with a stop token, so a stopping thread wakes at once
// instead of finishing its sleep.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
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

}  // namespace framewell::base
