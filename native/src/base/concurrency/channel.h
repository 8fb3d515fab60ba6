// A bounded channel between threads: many senders, one receiving loop. Senders that must
// never wait (a logging call) use `try_send`, which drops the value when the channel is
// full or closed; senders that can wait use `send`. The receiver blocks in `receive` until
// a value arrives, the channel is closed and drained, or its stop token fires.
//
// One-shot replies travel as std::promise / std::future inside the values: a value that is
// dropped, or never served, breaks its promise, so the waiting side learns of it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace framewell::base {

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Never waits. False (and the value is destroyed) when the channel is full or closed.
  bool try_send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(value));
    }
    readable_.notify_one();
    return true;
  }

  // Waits for room. False (and the value is destroyed) when the channel is closed or
  // `stop` fires first.
  bool send(T value, std::stop_token stop) {
    {
      std::unique_lock lock(mutex_);
      if (!writable_.wait(lock, stop, [&] { return closed_ || queue_.size() < capacity_; }))
        return false;
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    readable_.notify_one();
    return true;
  }

  // The oldest value; nothing once the channel is closed and empty, or when `stop` fires.
  std::optional<T> receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!readable_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); })) return {};
    return pop_locked();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Refuses further sends and wakes every waiter; values already queued can still be
  // received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    readable_.notify_all();
    writable_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> pop_locked() {
    if (queue_.empty()) return {};
    std::optional<T> value(std::move(queue_.front()));
    queue_.pop_front();
    writable_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any readable_;
  std::condition_variable_any writable_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace framewell::base
