// Periodic ticks on a Clock. The first tick comes after `first_delay` (zero: at once),
// later ones every `period` after it. When the caller comes back late, the kind decides
// what happens to the ticks it missed:
//   - Skip: they are dropped; the next tick is the next one on the original schedule that
//     still lies in the future, so a long stall causes one tick, not a burst.
//   - Burst: they fire back to back until the schedule has caught up.
#pragma once

#include <stop_token>

#include "base/time/clock.h"

namespace framewell::base {

enum class MissedTicks { Skip, Burst };

class Interval {
 public:
  Interval(Clock& clock, Clock::Duration period, MissedTicks missed,
           Clock::Duration first_delay = Clock::Duration::zero());

  // Waits for the next tick. False when `stop` was requested first (then nothing ticks).
  bool tick(std::stop_token stop);

  // When the next tick is due.
  Clock::TimePoint next_deadline() const { return next_; }
  Clock::Duration period() const { return period_; }

 private:
  Clock& clock_;
  Clock::Duration period_;
  MissedTicks missed_;
  Clock::TimePoint next_;
};

}  // namespace framewell::base
