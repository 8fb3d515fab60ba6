/*
 * Exercises the pool from outside, through submit and the futures it returns: results, exceptions,
 * move-only types, concurrency and shutdown. Most tests build a pool of their own, whose size is
 * part of what they check.
 */
#include "base/concurrency/blocking_pool.h"

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace framewell::base {
namespace {

TEST(BlockingPool, ResultsAndExceptionsReachTheFuture) {
  BlockingPool pool(2);
  auto number = pool.submit([] { return 42; });
  auto text = pool.submit([] { return std::string("done"); });
  auto nothing = pool.submit([] {});
  auto failing = pool.submit([]() -> int { throw std::runtime_error("disk gone"); });

  EXPECT_EQ(number.get(), 42);
  EXPECT_EQ(text.get(), "done");
  nothing.get();
  try {
    failing.get();
    FAIL() << "the job's exception did not reach the future";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "disk gone");
  }
  // The thread that ran the failing job keeps serving.
  EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

TEST(BlockingPool, MoveOnlyJobsAndResults) {
  BlockingPool pool(1);
  auto owned = std::make_unique<int>(5);
  // The captured unique_ptr makes the closure move-only, so this compiles only while submit and
  // the queue move jobs and never copy them.
  auto future =
      pool.submit([owned = std::move(owned)] { return std::make_unique<int>(*owned + 1); });
  EXPECT_EQ(*future.get(), 6);
}

// Jobs run side by side: two jobs that each wait for the other finish only if both run.
TEST(BlockingPool, RunsJobsConcurrently) {
  BlockingPool pool(2);
  // With a single worker the first job would wait at the latch for a second that never starts, so
  // a pool that lost its concurrency would hang here, not fail.
  std::latch both_started(2);
  auto first = pool.submit([&] { both_started.arrive_and_wait(); });
  auto second = pool.submit([&] { both_started.arrive_and_wait(); });
  first.get();
  second.get();
}

TEST(BlockingPool, DestructionFinishesQueuedJobs) {
  std::atomic<int> ran = 0;
  {
    BlockingPool pool(1);
    // The returned futures are dropped at once. Futures of a packaged_task do not block when
    // destroyed, so it is the pool's destructor, at the closing brace, that waits for all 20 jobs.
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran, 20);
}

TEST(BlockingPool, ProcessWidePoolIsOneInstance) {
  EXPECT_EQ(&blocking_pool(), &blocking_pool());
  EXPECT_GE(blocking_pool().thread_count(), 2u);
  EXPECT_EQ(blocking_pool().submit([] { return 1; }).get(), 1);
}

}  // namespace
}  // namespace framewell::base
