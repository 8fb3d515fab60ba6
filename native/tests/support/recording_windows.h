// Windows for tests: every show and focus request is written down, in order, as
// "show <label>" / "focus <label>", so a test can assert that a window was raised (or not).
// A window can be left out, or made to refuse every request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

namespace framewell::support {

class RecordingWindows final : public platform::Windows {
 public:
  // Starts with the window "main", which accepts every request.
  RecordingWindows() { add(std::string(platform::MAIN_WINDOW_LABEL)); }

  void add(std::string label, bool refuses = false) {
    std::lock_guard lock(shared_->mutex);
    labels_[label] = refuses;
  }
  void remove(std::string_view label) {
    std::lock_guard lock(shared_->mutex);
    labels_.erase(std::string(label));
  }

  std::shared_ptr<platform::Window> get_window(std::string_view label) override {
    std::lock_guard lock(shared_->mutex);
    auto found = labels_.find(std::string(label));
    if (found == labels_.end()) return nullptr;
    return std::make_shared<RecordingWindow>(shared_, found->first, found->second);
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::string> calls;
  };

  class RecordingWindow final : public platform::Window {
   public:
    RecordingWindow(std::shared_ptr<Shared> shared, std::string label, bool refuses)
        : shared_(std::move(shared)), label_(std::move(label)), refuses_(refuses) {}
    Result<void> show() override { return record("show"); }
    Result<void> set_focus() override { return record("focus"); }

   private:
    Result<void> record(std::string_view request) {
      std::lock_guard lock(shared_->mutex);
      shared_->calls.push_back(std::string(request) + " " + label_);
      if (refuses_) return fail("window {} refused {}", label_, request);
      return {};
    }
    std::shared_ptr<Shared> shared_;
    std::string label_;
    bool refuses_;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::map<std::string, bool> labels_;
};

}  // namespace framewell::support
