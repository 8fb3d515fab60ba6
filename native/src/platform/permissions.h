// The two privacy grants capture needs for the agent's own process: screen recording and
// accessibility. macOS asks the user for them; Linux has no such consent, so the provider
// of this build answers "granted" and its requests do nothing.
//
// Tests (and the page's first-run screens under test) use a scripted provider that answers
// "denied" and counts the requests, so the commands' order of asking can be checked.
#pragma once

#include <memory>
#include <string>

namespace framewell::platform {

class PermissionProvider {
 public:
  virtual ~PermissionProvider() = default;
  // Reads the screen-recording grant without asking the user.
  virtual bool screen_capture_granted() = 0;
  // Asks the system to prompt for screen recording; the answer comes later, by a new read.
  virtual void request_screen_capture() = 0;
  // Reads the accessibility grant without asking the user.
  virtual bool accessibility_trusted() = 0;
  // Asks the system to prompt for accessibility (always passes the prompt option).
  virtual void request_accessibility() = 0;
};

// Linux: both granted, requests do nothing.
class GrantedPermissions final : public PermissionProvider {
 public:
  bool screen_capture_granted() override { return true; }
  void request_screen_capture() override {}
  bool accessibility_trusted() override { return true; }
  void request_accessibility() override {}
};

std::shared_ptr<PermissionProvider> make_permission_provider();

enum class PermissionStatus { Granted, Denied };

struct PermissionState {
  PermissionStatus screen_capture = PermissionStatus::Denied;
  PermissionStatus accessibility = PermissionStatus::Denied;

  friend bool operator==(const PermissionState&, const PermissionState&) = default;
};

// Both grants, screen recording first. Never prompts.
PermissionState read_permission_state(PermissionProvider& provider);

// For log lines: "PermissionState { screen_capture: Denied, accessibility: Granted }".
std::string to_text(const PermissionState& state);

}  // namespace framewell::platform
