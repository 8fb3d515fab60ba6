// A watched value: one side publishes the latest state, any number of others read it or
// wait until it changes. Every `send` bumps a version, so a reader that remembers the
// version it saw never misses a change that happened while it was not waiting (it sees
// the latest value, not every intermediate one).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace framewell::base {

template <typename T>
class Watch {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void send(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    changed_.notify_all();
  }

  // Changes the value in place under the lock; keep `modify` short.
  template <typename Modify>
  void send_modify(Modify&& modify) {
    {
      std::lock_guard lock(mutex_);
      std::forward<Modify>(modify)(value_);
      ++version_;
    }
    changed_.notify_all();
  }

  // A copy of the value with the version it belongs to.
  Snapshot borrow() const {
    std::lock_guard lock(mutex_);
    return Snapshot{value_, version_};
  }

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }

  // Waits until the version differs from `since_version`, then returns the latest value;
  // returns at once if it already differs. Nothing when `stop` fires first.
  std::optional<Snapshot> wait_changed(std::uint64_t since_version, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return version_ != since_version; })) return {};
    return Snapshot{value_, version_};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  T value_;
  std::uint64_t version_ = 0;
};

}  // namespace framewell::base
