// A lock that serves waiters in the order they arrived, so a caller that keeps coming
// back (a restart loop) cannot starve one that has been waiting longer. Used where
// engine launches must not overtake each other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace framewell::base {

class FairLock {
 public:
  // Holds the lock until released or destroyed; movable, releasable on any thread.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }

    void release() noexcept;
    bool owns_lock() const noexcept { return lock_ != nullptr; }

   private:
    friend class FairLock;
    explicit Guard(FairLock* lock) : lock_(lock) {}
    FairLock* lock_;
  };

  FairLock() = default;
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  // Takes a ticket and waits for its turn. The lock must outlive the guard.
  Guard lock();

  // As lock(), but gives up after `limit`: the ticket is then skipped when its turn comes,
  // so those behind it are not held up. None when the turn did not come in time.
  std::optional<Guard> try_lock_for(std::chrono::steady_clock::duration limit);

  // How many callers are waiting for their turn (the holder not counted).
  std::size_t waiting() const;

 private:
  void unlock() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
  // Tickets whose holders gave up waiting; all are still ahead of now_serving_.
  std::set<std::uint64_t> abandoned_;
};

}  // namespace framewell::base
