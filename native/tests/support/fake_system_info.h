// A SystemInfo whose answers a test sets: CPU figures handed out one per refresh (the last
// one repeats), an interface list and a host name. Counts the refreshes, so a test can see
// that a sample really asked for a fresh figure.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_info.h"

namespace framewell::support {

struct FakeSystemInfoState {
  std::mutex mutex;
  std::deque<float> cpu_usages;  // one per refresh; the last one repeats
  float last_cpu_usage = 0.0F;
  std::vector<std::string> interfaces;
  std::optional<std::string> host_name = "test-host";
  std::size_t cpu_refreshes = 0;
};

class FakeSystemInfo final : public platform::SystemInfo {
 public:
  explicit FakeSystemInfo(std::shared_ptr<FakeSystemInfoState> state) : state_(std::move(state)) {}

  float refresh_cpu_usage() override {
    std::lock_guard lock(state_->mutex);
    ++state_->cpu_refreshes;
    if (!state_->cpu_usages.empty()) {
      state_->last_cpu_usage = state_->cpu_usages.front();
      state_->cpu_usages.pop_front();
    }
    return state_->last_cpu_usage;
  }
  std::vector<std::string> network_interface_names() override {
    std::lock_guard lock(state_->mutex);
    return state_->interfaces;
  }
  std::optional<std::string> host_name() override {
    std::lock_guard lock(state_->mutex);
    return state_->host_name;
  }

 private:
  std::shared_ptr<FakeSystemInfoState> state_;
};

// A fake and the handle through which the test keeps steering it after handing it over.
inline std::pair<std::unique_ptr<platform::SystemInfo>, std::shared_ptr<FakeSystemInfoState>>
make_fake_system_info() {
  auto state = std::make_shared<FakeSystemInfoState>();
  return {std::make_unique<FakeSystemInfo>(state), state};
}

}  // namespace framewell::support
