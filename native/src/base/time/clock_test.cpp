/*
 * Checks the contract of Clock::sleep_until on the hand-driven clock and on the real one: true
 * once the deadline has passed, false when a stop was requested. Sleeps that must block run on a
 * second thread through std::async, while the test thread moves time or requests the stop and then
 * reads the result from the future.
 */
#include "base/time/clock.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace framewell::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimeMovesOnlyWhenAdvanced) {
  FakeClock clock;
  const auto start = clock.now();
  const auto start_system = clock.system_now();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(clock.now(), start);
  clock.advance(90s);
  EXPECT_EQ(clock.now() - start, 90s);
  EXPECT_EQ(clock.system_now() - start_system, 90s);
}

TEST(FakeClock, SleeperWakesOnlyWhenItsDeadlinePasses) {
  FakeClock clock;
  const auto deadline = clock.now() + 10s;
  std::stop_source never;
  auto slept = std::async(std::launch::async,
                          [&] { return clock.sleep_until(never.get_token(), deadline); });
  // Time may move only once the other thread is asleep; otherwise the sleeper count checked below
  // could still be zero.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9s);
  EXPECT_EQ(slept.wait_for(5ms), std::future_status::timeout);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(slept.get());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(FakeClock, StopWakesASleeperAtOnce) {
  FakeClock clock;
  std::stop_source stop;
  auto slept = std::async(std::launch::async,
                          [&] { return clock.sleep_until(stop.get_token(), clock.now() + 1h); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  EXPECT_FALSE(slept.get());
}

// With the deadline already reached both answers seem possible; the stop wins.
TEST(FakeClock, PastDeadlineReturnsAtOnceUnlessStopped) {
  FakeClock clock;
  std::stop_source stop;
  EXPECT_TRUE(clock.sleep_until(stop.get_token(), clock.now()));
  stop.request_stop();
  EXPECT_FALSE(clock.sleep_until(stop.get_token(), clock.now()));
}

TEST(RealClock, StopEndsALongSleepAtOnce) {
  std::stop_source stop;
  auto slept =
      std::async(std::launch::async, [&] { return real_clock().sleep_for(stop.get_token(), 1h); });
  // Gives the other thread time to fall asleep. If it has not, the result is still false, as a
  // stop requested beforehand counts too.
  std::this_thread::sleep_for(2ms);
  stop.request_stop();
  EXPECT_FALSE(slept.get());
}

TEST(RealClock, ShortSleepReachesItsDeadline) {
  std::stop_source stop;
  // Read before sleep_for computes its deadline, so the elapsed time cannot come out below 2ms.
  const auto before = real_clock().now();
  EXPECT_TRUE(real_clock().sleep_for(stop.get_token(), 2ms));
  EXPECT_GE(real_clock().now() - before, 2ms);
}

}  // namespace
}  // namespace framewell::base
