/*
 * Checks when an Interval fires and where its schedule stands after the caller was late. The
 * fixture's helpers run each tick on a second thread and move the fake clock from the test thread,
 * so fake time decides when a tick is due and real time only limits the waiting. The stall table
 * then runs both kinds of missed ticks through the same steps.
 */
#include "base/time/interval.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace framewell::base {
namespace {

using namespace std::chrono_literals;

// Runs one tick on another thread so a tick that wrongly waits fails the test instead of
// hanging it.
class IntervalTicks : public ::testing::Test {
 protected:
  // True when the tick fires without time moving.
  bool ticks_at_once(Interval& interval) {
    std::stop_source stop;
    auto ticked = std::async(std::launch::async, [&] { return interval.tick(stop.get_token()); });
    // The 60s are real time, a limit for a tick that wrongly blocks. The stop then releases it,
    // since the future's destructor would otherwise wait for the thread forever.
    if (ticked.wait_for(60s) == std::future_status::ready) return ticked.get();
    stop.request_stop();
    ticked.wait();
    return false;
  }

  // True when the tick waits until exactly `deadline` and fires then.
  bool ticks_exactly_at(Interval& interval, Clock::TimePoint deadline) {
    std::stop_source stop;
    auto ticked = std::async(std::launch::async, [&] { return interval.tick(stop.get_token()); });
    bool ok = clock.wait_for_sleepers(1, 60s);
    if (ok) {
      // Stops one nanosecond short of the deadline to show that the tick is not early, then adds
      // that nanosecond to show that it is not late.
      clock.advance(deadline - clock.now() - 1ns);
      ok = ticked.wait_for(5ms) == std::future_status::timeout;
      clock.advance(1ns);
      ok = ok && ticked.wait_for(60s) == std::future_status::ready;
    }
    if (!ok) stop.request_stop();
    // get() stands first so that it runs even after a failure; a tick that fired too early returns
    // true, which is why ok must hold as well.
    return ticked.get() && ok;
  }

  FakeClock clock;
};

struct StallCase {
  const char* name;
  MissedTicks missed;
  Clock::Duration first_delay;
  Clock::Duration stall;  // time that passes after the first tick before the caller returns
  int ticks_at_once_after_stall;
  Clock::Duration next_tick;  // from the start
};

// With no first delay the second tick is due at 10s. Back at 35s, Skip is 25s late and moves on by
// (25 / 10 + 1) * 10 = 30s to 40s, after one tick; Burst fires for 10s, 20s and 30s and also ends
// at 40s.
const StallCase kStallCases[] = {
    {"skip: a 3.5-period stall gives one tick, then the schedule goes on", MissedTicks::Skip, 0s,
     35s, 1, 40s},
    {"burst: a 3.5-period stall fires the three missed ticks back to back", MissedTicks::Burst, 0s,
     35s, 3, 40s},
    {"skip keeps the schedule set by the first-tick delay", MissedTicks::Skip, 5s, 35s, 1, 45s},
    {"burst keeps the schedule set by the first-tick delay", MissedTicks::Burst, 5s, 35s, 3, 45s},
    {"skip, back exactly on a later tick: that tick fires, the next is one period on",
     MissedTicks::Skip, 0s, 30s, 1, 40s},
    {"skip, on time", MissedTicks::Skip, 0s, 10s, 1, 20s},
    {"burst, on time", MissedTicks::Burst, 0s, 10s, 1, 20s},
};

TEST_F(IntervalTicks, MissedTicksAfterAStall) {
  for (const auto& c : kStallCases) {
    SCOPED_TRACE(c.name);
    // The clock is shared by all rows and never reset, so every expectation is relative to this
    // start.
    const auto start = clock.now();
    Interval interval(clock, 10s, c.missed, c.first_delay);
    if (c.first_delay == 0s) {
      ASSERT_TRUE(ticks_at_once(interval));
    } else {
      ASSERT_TRUE(ticks_exactly_at(interval, start + c.first_delay));
    }
    clock.advance(c.stall);
    int fired = 0;
    // The cap of 10 ends the loop should the schedule never catch up.
    while (interval.next_deadline() <= clock.now() && fired < 10) {
      ASSERT_TRUE(ticks_at_once(interval));
      ++fired;
    }
    EXPECT_EQ(fired, c.ticks_at_once_after_stall);
    EXPECT_EQ(interval.next_deadline() - start, c.next_tick);
    EXPECT_TRUE(ticks_exactly_at(interval, start + c.next_tick));
    // Back on schedule: one period later.
    EXPECT_TRUE(ticks_exactly_at(interval, start + c.next_tick + 10s));
  }
}

TEST_F(IntervalTicks, StopEndsAWaitingTick) {
  Interval interval(clock, 10s, MissedTicks::Skip, 1h);
  std::stop_source stop;
  auto ticked = std::async(std::launch::async, [&] { return interval.tick(stop.get_token()); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  EXPECT_FALSE(ticked.get());
}

}  // namespace
}  // namespace framewell::base
