/*
 * Runs loops on their own threads and checks when rounds run, how a stop ends them and what a
 * thrown exception does. With the fake clock, a test waits until the loop sleeps, reads the
 * counter, then advances time, so no round is under way during the check. Counters are atomic
 * because the loop's thread writes them while the test reads.
 */
#include "threads/loop.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "observability/log.h"
#include "support/fake_clock.h"

namespace framewell::threads {
namespace {

using base::FakeClock;
using base::real_clock;

using namespace std::chrono_literals;

TEST(Loop, RunsOneRoundPerTickOfTheClock) {
  FakeClock clock;
  std::atomic<int> rounds = 0;
  // Declared after the clock and the counter, so it is destroyed, and its thread joined, before
  // what the round refers to.
  auto loop = Loop::every("test-loop", clock, {.period = 10s}, [&](std::stop_token) { ++rounds; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(rounds, 1);  // the first tick comes at once
  clock.advance(9s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(rounds, 1);
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(rounds, 2);
  // Three whole periods fit into 35 s; making up for each would give 5 rounds, skipping gives one
  // more, 3.
  clock.advance(35s);  // a stall: missed ticks are skipped
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(rounds, 3);
}

// Shutdown must not wait out a sleep: the real clock and an hour-long wait.
TEST(Loop, RequestStopEndsItAtOnceEvenMidSleep) {
  std::atomic<int> rounds = 0;
  // The first delay keeps the first round from running at once, so a count of 0 shows the stop
  // came mid-sleep.
  auto loop = Loop::every("test-loop", real_clock(), {.period = 1h, .first_delay = 1h},
                          [&](std::stop_token) { ++rounds; });
  std::this_thread::sleep_for(2ms);
  const auto before = std::chrono::steady_clock::now();
  loop.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30min);
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(rounds, 0);
}

TEST(Loop, SelfPacedRoundSleepsThroughTheClockAndStops) {
  FakeClock clock;
  std::atomic<int> rounds = 0;
  auto loop = Loop::repeat("test-loop", [&](std::stop_token stop) {
    ++rounds;
    // Without the token, the join in `stop()` would wait on a clock that no one advances.
    clock.sleep_for(stop, 30s);
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(30s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(rounds, 2);
  loop.request_stop();
  loop.stop();
  EXPECT_EQ(rounds, 2);
}

TEST(Loop, ARoundReturningFalseEndsTheLoop) {
  std::atomic<int> rounds = 0;
  auto loop = Loop::repeat("test-loop", [&](std::stop_token) { return ++rounds < 3; });
  while (rounds < 3) std::this_thread::sleep_for(100us);
  // Leaves time for a fourth round to show up if the false from the third were ignored.
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(rounds, 3);
}

class RecordingDispatcher final : public observability::Dispatcher {
 public:
  bool enabled(observability::Level, std::string_view) const override { return true; }
  void log(const observability::Record& record) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(record.message);
  }
  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST(Loop, AThrowingRoundIsLoggedAndTheLoopGoesOn) {
  auto recorder = std::make_shared<RecordingDispatcher>();
  observability::set_dispatcher(recorder);
  FakeClock clock;
  std::atomic<int> rounds = 0;
  {
    // The inner scope joins the loop before the dispatcher is replaced and the messages are read.
    auto loop = Loop::every("flaky", clock, {.period = 1s}, [&](std::stop_token) {
      if (++rounds == 1) throw std::runtime_error("database locked");
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  observability::set_dispatcher(nullptr);
  EXPECT_EQ(rounds, 2);
  std::lock_guard lock(recorder->mutex);
  ASSERT_EQ(recorder->messages.size(), 1u);
  EXPECT_EQ(recorder->messages[0], "Loop flaky failed: database locked");
}

}  // namespace
}  // namespace framewell::threads
