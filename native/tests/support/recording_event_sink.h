// An EventSink for tests: keeps every event emitted, in order, so a test can assert that
// the page was told (or not told) something.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/events.h"

namespace framewell::support {

struct RecordedEvent {
  std::string name;
  json::Json payload;
};

class RecordingEventSink final : public platform::EventSink {
 public:
  void emit(std::string_view name, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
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

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace framewell::support
