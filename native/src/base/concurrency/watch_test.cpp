/*
 * Exercises Watch from both sides: a blocked waiter woken by a send, a wait whose remembered
 * version is already outdated, and a wait ended by a stop request.
 */
#include "base/concurrency/watch.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace framewell::base {
namespace {

using namespace std::chrono_literals;

TEST(Watch, WaiterWakesOnSendWithTheLatestValue) {
  Watch<std::string> watch("starting");
  const auto seen = watch.borrow();
  EXPECT_EQ(seen.value, "starting");
  std::stop_source stop;
  auto changed = std::async(std::launch::async,
                            [&] { return watch.wait_changed(seen.version, stop.get_token()); });
  // The version still equals the one seen, so the wait must stay blocked until the send below.
  EXPECT_EQ(changed.wait_for(2ms), std::future_status::timeout);
  watch.send("running");
  auto snapshot = changed.get();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->value, "running");
  EXPECT_GT(snapshot->version, seen.version);
}

// A change made while nobody waited is not lost: the next wait returns at once.
TEST(Watch, ChangeBeforeTheWaitIsSeenAtOnce) {
  Watch<int> watch(0);
  const auto version = watch.version();
  watch.send(1);
  watch.send_modify([](int& value) { value += 10; });
  std::stop_source stop;
  // The version went from 0 to 2, so one wait covers both changes: 1 from send, plus 10.
  auto snapshot = watch.wait_changed(version, stop.get_token());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->value, 11);
  EXPECT_EQ(watch.get(), 11);
}

TEST(Watch, StopEndsTheWait) {
  Watch<int> watch(0);
  std::stop_source stop;
  auto changed = std::async(std::launch::async,
                            [&] { return watch.wait_changed(watch.version(), stop.get_token()); });
  std::this_thread::sleep_for(1ms);
  // Whether the stop lands before or during the wait, the version stays 0 and the result is empty.
  stop.request_stop();
  EXPECT_FALSE(changed.get());
}

}  // namespace
}  // namespace framewell::base
