#include "base/concurrency/fair_lock.h"

#include <utility>

namespace framewell::base {

FairLock::Guard& FairLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void FairLock::Guard::release() noexcept {
  if (auto* lock = std::exchange(lock_, nullptr)) lock->unlock();
}

FairLock::Guard FairLock::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_changed_.wait(lock, [&] { return now_serving_ == ticket; });
  return Guard(this);
}

std::optional<FairLock::Guard> FairLock::try_lock_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  if (turn_changed_.wait_for(lock, limit, [&] { return now_serving_ == ticket; })) {
    return Guard(this);
  }
  abandoned_.insert(ticket);
  return std::nullopt;
}

void FairLock::unlock() noexcept {
  {
    std::lock_guard lock(mutex_);
    ++now_serving_;
    while (abandoned_.erase(now_serving_) > 0) ++now_serving_;
  }
  // Every waiter checks whether its ticket is up; only one is.
  turn_changed_.notify_all();
}

std::size_t FairLock::waiting() const {
  std::lock_guard lock(mutex_);
  // Tickets handed out but not yet served, less the one being served now (if held).
  const std::uint64_t outstanding = next_ticket_ - now_serving_ - abandoned_.size();
  return outstanding == 0 ? 0 : static_cast<std::size_t>(outstanding - 1);
}

}  // namespace framewell::base
