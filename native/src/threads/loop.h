// Background loops (sync loop, cleanup tick, health check, exit monitor, log delivery):
// each runs on its own std::jthread and waits only through a Clock with the thread's stop
// token, so `request_stop()` ends it at once, even in the middle of a long sleep.
//
// An exception that escapes one round is logged and the loop goes on; a background loop
// never takes the process down.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/time/clock.h"
#include "base/time/interval.h"

namespace framewell::threads {

using base::Clock;
using base::MissedTicks;

struct LoopSchedule {
  Clock::Duration period;
  MissedTicks missed = MissedTicks::Skip;
  Clock::Duration first_delay = Clock::Duration::zero();
};

class Loop {
 public:
  // A round returns void (keep going) or bool (false ends the loop).
  using Round = std::move_only_function<bool(std::stop_token)>;

  Loop() = default;
  Loop(Loop&&) noexcept = default;
  // Stops and joins the loop this one held before.
  Loop& operator=(Loop&&) noexcept = default;
  // Stops and joins.
  ~Loop() = default;

  // Calls `round(stop_token)` on each tick of `schedule` until stopped or a round returns
  // false. `name` names the thread and the log records.
  template <typename Body>
  static Loop every(std::string name, Clock& clock, LoopSchedule schedule, Body body) {
    return Loop(std::move(name), &clock, schedule, as_round(std::move(body)));
  }

  // Calls `round(stop_token)` again and again until stopped or it returns false; the round
  // paces itself, for example with `clock.sleep_for(stop, wait)` when the wait varies.
  template <typename Body>
  static Loop repeat(std::string name, Body body) {
    return Loop(std::move(name), nullptr, LoopSchedule{}, as_round(std::move(body)));
  }

  void request_stop() { thread_.request_stop(); }
  // Requests stop and waits for the current round to return.
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  template <typename Body>
  static Round as_round(Body body) {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&, std::stop_token>>) {
      return [body = std::move(body)](std::stop_token stop) mutable {
        std::invoke(body, std::move(stop));
        return true;
      };
    } else {
      return [body = std::move(body)](std::stop_token stop) mutable -> bool {
        return std::invoke(body, std::move(stop));
      };
    }
  }

  Loop(std::string name, Clock* clock, LoopSchedule schedule, Round round);

  std::jthread thread_;
};

}  // namespace framewell::threads
