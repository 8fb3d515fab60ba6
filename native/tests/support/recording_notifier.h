// A StorageNotifier for tests: keeps "title | body" of every notification it was asked to
// show, in order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "screenpipe/storage_guard.h"

namespace framewell::support {

class RecordingNotifier final : public screenpipe::StorageNotifier {
 public:
  Result<void> notify(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(std::string(title) + " | " + std::string(body));
    return {};
  }
  std::vector<std::string> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> shown_;
};

}  // namespace framewell::support
