/*
 * Hands out a single permit held in a shared binary semaphore: a successful acquire wraps the
 * shared pointer in a Guard, and the guard's release returns the permit.
 */
#include "base/concurrency/run_lock.h"

#include <utility>

namespace framewell::base {

RunLock::Guard& RunLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Without this, overwriting the pointer would lose the permit already held and leave its lock
    // taken.
    release();
    semaphore_ = std::move(other.semaphore_);
  }
  return *this;
}

void RunLock::Guard::release() noexcept {
  if (auto semaphore = std::exchange(semaphore_, nullptr)) semaphore->release();
}

RunLock::RunLock() : semaphore_(std::make_shared<std::binary_semaphore>(1)) {}

RunLock::Guard RunLock::acquire() {
  semaphore_->acquire();
  return Guard(semaphore_);
}

std::optional<RunLock::Guard> RunLock::try_acquire() {
  if (!semaphore_->try_acquire()) return std::nullopt;
  return Guard(semaphore_);
}

std::optional<RunLock::Guard> RunLock::try_acquire_for(std::chrono::milliseconds timeout) {
  if (!semaphore_->try_acquire_for(timeout)) return std::nullopt;
  return Guard(semaphore_);
}

}  // namespace framewell::base
