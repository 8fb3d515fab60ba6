// A Notifier for tests: keeps every notification asked for, in order, and can be made to
// refuse them all the way a desktop without a notification server does.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notifications.h"

namespace framewell::support {

struct RecordedNotification {
  std::string title;
  std::string body;

  friend bool operator==(const RecordedNotification&, const RecordedNotification&) = default;
};

class RecordingNotifier final : public platform::Notifier {
 public:
  Result<void> show(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    if (refusal_) return fail(*refusal_);
    shown_.push_back({std::string(title), std::string(body)});
    return {};
  }

  // Every later notification fails with `text` and is not recorded.
  void refuse_with(std::string text) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(text);
  }

  std::vector<RecordedNotification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> refusal_;
  std::vector<RecordedNotification> shown_;
};

}  // namespace framewell::support
