#include "base/time/interval.h"

#include <utility>

namespace framewell::base {

Interval::Interval(Clock& clock, Clock::Duration period, MissedTicks missed,
                   Clock::Duration first_delay)
    : clock_(clock),
      // A zero period would tick without end and cannot be skipped over; one nanosecond
      // keeps both kinds well defined.
      period_(period > Clock::Duration::zero() ? period : Clock::Duration(1)),
      missed_(missed),
      next_(clock.now() + first_delay) {}

bool Interval::tick(std::stop_token stop) {
  if (!clock_.sleep_until(std::move(stop), next_)) return false;
  const Clock::TimePoint scheduled = next_;
  if (missed_ == MissedTicks::Burst) {
    next_ = scheduled + period_;
  } else {
    // The first point of the original schedule after now; on time this is simply
    // scheduled + period.
    const Clock::Duration late = clock_.now() - scheduled;
    next_ = scheduled + (late / period_ + 1) * period_;
  }
  return true;
}

}  // namespace framewell::base
