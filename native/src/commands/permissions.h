// The page's permission and installation commands: read the two privacy grants, ask the
// system to prompt for them, open the matching settings pane, and tell whether the
// application runs from a place where the grants last. None waits for the user's answer:
// the page polls check_permissions while a permission view is open.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "platform/permissions.h"

namespace framewell::commands::permissions {

// The two pane names the page uses, exactly (lower case).
inline constexpr std::string_view SCREEN_CAPTURE_PANE = "screen_capture";
inline constexpr std::string_view ACCESSIBILITY_PANE = "accessibility";

struct AppInstallStatus {
  bool translocated = false;
  bool in_applications = false;

  friend bool operator==(const AppInstallStatus&, const AppInstallStatus&) = default;
};

// {"screen_capture": "granted"|"denied", "accessibility": ...}, in that order.
json::OrderedJson to_json_value(const platform::PermissionState& state);
// {"translocated": ..., "in_applications": ...}, in that order.
json::OrderedJson to_json_value(const AppInstallStatus& status);

// The check on a macOS executable path: run from a randomised read-only copy
// ("/AppTranslocation/" anywhere), and from the system's Applications folder (the path
// begins with "/Applications/", case-sensitive). Bytes that are not UTF-8 count as U+FFFD.
AppInstallStatus install_status_for_path(std::string_view executable_path);

// The system preferences address of a pane, or nothing for an unknown pane.
std::optional<std::string_view> preference_pane_address(std::string_view pane);

// The commands. Each answers the record as JSON, or fails with the text given.
Result<json::OrderedJson> check_permissions(platform::PermissionProvider& provider);
// "Unknown permission: <pane>"; both grants read again after the request.
Result<json::OrderedJson> request_permission(platform::PermissionProvider& provider,
                                             std::string_view pane);
// Asks only for what is missing, screen recording first.
Result<json::OrderedJson> request_required_permissions(platform::PermissionProvider& provider);
// "Unknown preference pane: <pane>". Linux has no such settings panes: a known pane
// answers null and opens nothing.
Result<json::Json> open_system_preferences(std::string_view pane);
// Linux has no translocation and no Applications folder: both false.
Result<json::OrderedJson> app_install_status();

}  // namespace framewell::commands::permissions
