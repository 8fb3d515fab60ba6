// A PermissionProvider for tests: each grant is set by the test, and every request is
// counted. A request can be made to grant what it asks for, as a user would by accepting
// the system prompt.
#pragma once

#include <atomic>

#include "platform/permissions.h"

namespace framewell::support {

class ScriptedPermissions final : public platform::PermissionProvider {
 public:
  bool screen_capture_granted() override { return screen_capture; }
  void request_screen_capture() override {
    ++screen_capture_requests;
    if (requests_grant) screen_capture = true;
  }
  bool accessibility_trusted() override { return accessibility; }
  void request_accessibility() override {
    ++accessibility_requests;
    if (requests_grant) accessibility = true;
  }

  std::atomic<bool> screen_capture{false};
  std::atomic<bool> accessibility{false};
  std::atomic<bool> requests_grant{false};
  std::atomic<int> screen_capture_requests{0};
  std::atomic<int> accessibility_requests{0};
};

}  // namespace framewell::support
