// A cell: one value and the one mutex that guards it. The sync engine keeps every mutable
// part of its state in a cell of its own, so a slow reader of one part never stalls the
// others. Hold a cell only to copy, compare or replace its value; never across a network
// request, a database read or a wait for another cell's holder (outside the documented lock
// orders).
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace framewell::sync {

template <typename T>
class Cell {
 public:
  // Exclusive access for as long as it lives.
  class Locked {
   public:
    T& operator*() const { return value_; }
    T* operator->() const { return &value_; }

    T& value() const { return value_; }

   private:
    friend class Cell;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(value) {}
    Locked(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Cell() requires std::is_default_constructible_v<T>
  = default;
  explicit Cell(T initial) : value_(std::move(initial)) {}
  template <typename... Args>
  explicit Cell(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  Locked lock() { return Locked(mutex_, value_); }

  // Exclusive access only if nobody holds the cell now; for callers that must not wait
  // (the exit handler on the event loop).
  std::optional<Locked> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Locked(std::move(lock), value_);
  }

  // A copy only if nobody holds the cell now.
  std::optional<T> try_get() const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return value_;
  }

  T get() const {
    std::lock_guard guard(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

  // Runs `function(value)` under the lock and returns what it returns.
  template <typename Function>
  decltype(auto) with(Function&& function) {
    std::lock_guard guard(mutex_);
    return std::forward<Function>(function)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace framewell::sync
