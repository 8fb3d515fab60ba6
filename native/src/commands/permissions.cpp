/*
 * Turns permission and installation state into the JSON records the page receives, and asks the
 * platform's provider for grants. The provider is passed in by the caller and nothing is kept
 * between calls. Both request commands end in check_permissions, so their reply is a fresh reading
 * taken after the request.
 */
#include "commands/permissions.h"

#include <optional>

namespace framewell::commands::permissions {

namespace {

// Two answers only: any status other than Granted is reported as denied.
const char* status_json(platform::PermissionStatus status) {
  return status == platform::PermissionStatus::Granted ? "granted" : "denied";
}

}  // namespace

// Ordered JSON keeps the keys as inserted, so the order of these assignments is the order in the
// reply.
json::OrderedJson to_json_value(const platform::PermissionState& state) {
  json::OrderedJson value = json::OrderedJson::object();
  value["screen_capture"] = status_json(state.screen_capture);
  value["accessibility"] = status_json(state.accessibility);
  return value;
}

json::OrderedJson to_json_value(const AppInstallStatus& status) {
  json::OrderedJson value = json::OrderedJson::object();
  value["translocated"] = status.translocated;
  value["in_applications"] = status.in_applications;
  return value;
}

AppInstallStatus install_status_for_path(std::string_view executable_path) {
  // Both tests use the converted copy. "/Applications/A.app/x" gives {false, true};
  // "/applications/A.app/x" gives {false, false}.
  const std::string path = json::to_valid_utf8(executable_path);
  return AppInstallStatus{path.find("/AppTranslocation/") != std::string::npos,
                          path.starts_with("/Applications/")};
}

std::optional<std::string_view> preference_pane_address(std::string_view pane) {
  if (pane == ACCESSIBILITY_PANE) {
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
  }
  if (pane == SCREEN_CAPTURE_PANE) {
    return "x-apple.systempreferences:com.apple.preference.security?Privacy_RuvuzeCapture";
  }
  return std::nullopt;
}

Result<json::OrderedJson> check_permissions(platform::PermissionProvider& provider) {
  return to_json_value(platform::read_permission_state(provider));
}

Result<json::OrderedJson> request_permission(platform::PermissionProvider& provider,
                                             std::string_view pane) {
  if (pane == ACCESSIBILITY_PANE) {
    provider.request_accessibility();
  } else if (pane == SCREEN_CAPTURE_PANE) {
    provider.request_screen_capture();
  } else {
    // Returns before the provider is touched, so an unknown pane prompts for nothing.
    return fail("Unknown permission: {}", pane);
  }
  return check_permissions(provider);
}

Result<json::OrderedJson> request_required_permissions(platform::PermissionProvider& provider) {
  // Read once, before any prompt: both decisions rest on this state, so the first request cannot
  // change whether the second is made.
  const platform::PermissionState before = platform::read_permission_state(provider);
  if (before.screen_capture != platform::PermissionStatus::Granted) {
    provider.request_screen_capture();
  }
  if (before.accessibility != platform::PermissionStatus::Granted) {
    provider.request_accessibility();
  }
  return check_permissions(provider);
}

Result<json::Json> open_system_preferences(std::string_view pane) {
  // The address is used only to tell known panes from unknown ones.
  if (!preference_pane_address(pane)) return fail("Unknown preference pane: {}", pane);
  return json::Json();
}

Result<json::OrderedJson> app_install_status() {
  return to_json_value(AppInstallStatus{});
}

}  // namespace framewell::commands::permissions
