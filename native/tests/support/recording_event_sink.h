// An EventSink for tests: keeps every event emitted, in order, so a test can assert that
// the page was told (or not told) something.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/json.h"
#include "platform/events.h"

namespace framewell::support {

struct RecordedEvent {
  std::string name;
  json::Json payload;
};

class RecordingEventSink final : public platform::EventSink {
 public:
  void emit(std::string_view name, const json::Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    }
    changed_.notify_all();
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t found = 0;
    for (const auto& event : events_) found += event.name == name ? 1 : 0;
    return found;
  }

  // Blocks until `count` events called `name` have come; false after `timeout`.
  bool wait_for(std::string_view name, std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t found = 0;
      for (const auto& event : events_) found += event.name == name ? 1 : 0;
      return found >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

}  // namespace framewell::support
