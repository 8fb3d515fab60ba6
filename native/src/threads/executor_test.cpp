/*
 * Tests the executor's order, its handling of exceptions and its shutdown. The first test lets the
 * destructor drain the queue and then compares results and log records. The second holds one job
 * on a promise, so that it can look at the executor while stop() is under way in another thread.
 */
#include "threads/executor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/captured_logs.h"

namespace framewell::threads {
namespace {

using namespace std::chrono_literals;

TEST(Executor, RunsJobsInOrderAndSurvivesWhateverTheyThrow) {
  support::CapturedLogs logs;
  std::mutex mutex;
  std::vector<int> ran;
  {
    Executor executor("test-executor");
    auto record = [&](int value) {
      return [&, value](std::stop_token) {
        std::lock_guard lock(mutex);
        ran.push_back(value);
      };
    };
    EXPECT_TRUE(executor.post("first", record(1)));
    EXPECT_TRUE(executor.post(
        "audit", [](std::stop_token) -> void { throw std::runtime_error("queue file locked"); }));
    // An int is not a std::exception, so this takes the catch-all path and its log record has no
    // error text.
    EXPECT_TRUE(executor.post("tick", [](std::stop_token) -> void { throw 42; }));
    EXPECT_TRUE(executor.post("last", record(2)));
  }
  // The executor's destructor has joined its thread by now, so this read needs no lock.
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  std::vector<std::string> messages;
  for (const auto& record : logs.records()) messages.push_back(record.message);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"test-executor: audit failed: queue file locked",
                                      "test-executor: tick failed with an unknown error"}));
}

TEST(Executor, StopRunsWhatIsQueuedWithTheStopRequestedAndRefusesMore) {
  // Declared before the locals its jobs capture, the executor outlives them; the joins below make
  // sure that no job is still running when they go.
  Executor executor("test-executor");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_started = false;
  std::atomic<int> queued_saw_stop = 0;
  executor.post("held", [&](std::stop_token) {
    first_started = true;
    released.wait();
  });
  for (int i = 0; i < 3; ++i) {
    executor.post("queued", [&](std::stop_token stop) {
      if (stop.stop_requested()) ++queued_saw_stop;
    });
  }
  while (!first_started) std::this_thread::sleep_for(1ms);

  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    executor.stop();
    stopped = true;
  });
  // Stop has begun once the executor refuses new work (what it took before that only waits
  // in the queue); it cannot end while the job in hand is held.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Each accepted probe is an empty job that waits behind the held one. The deadline ends the loop
  // even if the executor goes on accepting.
  while (executor.post("before the stop", [](std::stop_token) {}) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Stop waits for the job in hand and for those queued behind it.
  EXPECT_FALSE(stopped);
  // Needed before the join: stop() is waiting for the held job, and that job waits for this value.
  release.set_value();
  stopper.join();
  EXPECT_EQ(queued_saw_stop, 3);
  EXPECT_FALSE(executor.post("late", [](std::stop_token) { FAIL() << "ran after stop"; }));
  executor.stop();  // twice is harmless
}

}  // namespace
}  // namespace framewell::threads
