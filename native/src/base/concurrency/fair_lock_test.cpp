#include "base/concurrency/fair_lock.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace framewell::base {
namespace {

using namespace std::chrono_literals;

// Waits for `count` waiters, with a deadline far beyond what a loaded machine needs.
bool wait_until_waiting(const FairLock& lock, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (lock.waiting() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

TEST(FairLock, ServesWaitersInArrivalOrder) {
  FairLock lock;
  auto holder = lock.lock();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  // Each waiter starts only once the previous one has taken its ticket, so the arrival
  // order is known.
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto guard = lock.lock();
      std::lock_guard record(order_mutex);
      order.push_back(i);
    });
    ASSERT_TRUE(wait_until_waiting(lock, static_cast<std::size_t>(i) + 1));
  }
  holder.release();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(lock.waiting(), 0u);
}

// A caller that releases and immediately comes back does not overtake one already waiting.
TEST(FairLock, ReturningHolderQueuesBehindTheWaiter) {
  FairLock lock;
  auto holder = lock.lock();
  std::vector<int> order;
  std::mutex order_mutex;
  std::jthread waiter([&] {
    auto guard = lock.lock();
    std::lock_guard record(order_mutex);
    order.push_back(1);
  });
  ASSERT_TRUE(wait_until_waiting(lock, 1));
  holder.release();
  {
    auto again = lock.lock();
    std::lock_guard record(order_mutex);
    order.push_back(0);
  }
  waiter.join();
  EXPECT_EQ(order, (std::vector<int>{1, 0}));
}

// A timed wait that gives up leaves no ticket in the way; one served in time holds the lock.
TEST(FairLock, ATimedWaitGivesUpWithoutHoldingUpThoseBehindIt) {
  FairLock lock;
  auto holder = lock.lock();
  EXPECT_FALSE(lock.try_lock_for(20ms).has_value());
  EXPECT_EQ(lock.waiting(), 0u);
  std::optional<FairLock::Guard> behind;
  std::jthread waiter([&] { behind = lock.try_lock_for(10s); });
  ASSERT_TRUE(wait_until_waiting(lock, 1));
  holder.release();
  waiter.join();
  ASSERT_TRUE(behind.has_value()) << "served past the abandoned ticket";
  EXPECT_TRUE(behind->owns_lock());
  behind.reset();
  EXPECT_TRUE(lock.try_lock_for(0ms).has_value()) << "a free lock is taken at once";
}

TEST(FairLock, GuardMayBeReleasedOnAnotherThread) {
  FairLock lock;
  auto guard = lock.lock();
  std::thread([guard = std::move(guard)]() mutable { guard.release(); }).join();
  auto next = lock.lock();
  EXPECT_TRUE(next.owns_lock());
}

}  // namespace
}  // namespace framewell::base
