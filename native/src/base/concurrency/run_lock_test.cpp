#include "base/concurrency/run_lock.h"

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace framewell::base {
namespace {

using namespace std::chrono_literals;

// Update preparation: one command takes the hold, another command on another thread gives
// it back, and the next pass can run.
TEST(RunLock, GuardReleasedOnAnotherThreadFreesTheLock) {
  RunLock lock;
  std::optional<RunLock::Guard> held = lock.try_acquire_for(30ms);
  ASSERT_TRUE(held);
  EXPECT_FALSE(lock.try_acquire());

  std::thread([guard = std::move(*held)]() mutable { guard.release(); }).join();
  held.reset();

  auto next = lock.try_acquire();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->owns_lock());
}

TEST(RunLock, TryAcquireForTimesOutWhileHeld) {
  RunLock lock;
  auto pass = lock.acquire();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.try_acquire_for(5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 5ms);
}

TEST(RunLock, WaiterGetsTheLockWhenTheHolderReleases) {
  RunLock lock;
  auto pass = lock.acquire();
  std::thread release_later([guard = std::move(pass)]() mutable {
    std::this_thread::sleep_for(2ms);
    guard.release();
  });
  auto next = lock.try_acquire_for(10s);
  EXPECT_TRUE(next);
  release_later.join();
}

TEST(RunLock, GuardReleasesOnceWhateverIsDoneWithIt) {
  RunLock lock;
  auto first = lock.acquire();
  RunLock::Guard moved = std::move(first);
  EXPECT_FALSE(first.owns_lock());
  first.release();  // a moved-from guard releases nothing
  EXPECT_FALSE(lock.try_acquire());

  moved.release();
  moved.release();  // a second release must not make room for a second holder
  auto only = lock.try_acquire();
  ASSERT_TRUE(only);
  EXPECT_FALSE(lock.try_acquire());

  // Assigning over a guard frees what it held before and takes over the other hold.
  RunLock other;
  auto other_guard = other.acquire();
  other_guard = std::move(*only);
  EXPECT_TRUE(other.try_acquire());
  EXPECT_FALSE(lock.try_acquire());
}

// The hold may outlive the engine that owned the lock.
TEST(RunLock, GuardOutlivesItsLock) {
  std::optional<RunLock::Guard> held;
  {
    RunLock lock;
    held = lock.acquire();
  }
  held->release();
}

}  // namespace
}  // namespace framewell::base
