// The sync engine's run lock: one pass, one telemetry tick or one update preparation at a
// time. Unlike a mutex, its guard may be released on another thread than the one that
// took it: update preparation takes the lock in one command and a later command, on
// another thread, gives it back.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <semaphore>

namespace framewell::base {

class RunLock {
 public:
  // Owns one hold of the lock; releasing (or destroying) it frees the lock. Movable, so
  // the hold can be stored and handed to whichever thread gives it back. The guard keeps
  // the lock's state alive, so it may outlive the RunLock it came from.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }

    // Frees the lock now; later calls do nothing.
    void release() noexcept;
    bool owns_lock() const noexcept { return semaphore_ != nullptr; }

   private:
    friend class RunLock;
    explicit Guard(std::shared_ptr<std::binary_semaphore> semaphore)
        : semaphore_(std::move(semaphore)) {}
    std::shared_ptr<std::binary_semaphore> semaphore_;
  };

  RunLock();

  // Waits as long as it takes.
  Guard acquire();
  // Nothing when the lock is held.
  std::optional<Guard> try_acquire();
  // Nothing when the lock stays held for `timeout` (real time).
  std::optional<Guard> try_acquire_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<std::binary_semaphore> semaphore_;
};

}  // namespace framewell::base
