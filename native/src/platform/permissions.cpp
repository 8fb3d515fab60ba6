/*
 * Turns a provider's two yes-or-no answers into a state that can be compared and logged. It only
 * reads the grants; prompting stays with the caller.
 */
#include "platform/permissions.h"

#include <fmt/format.h>

namespace framewell::platform {

namespace {

PermissionStatus status_of(bool granted) {
  return granted ? PermissionStatus::Granted : PermissionStatus::Denied;
}

const char* status_text(PermissionStatus status) {
  return status == PermissionStatus::Granted ? "Granted" : "Denied";
}

}  // namespace

std::shared_ptr<PermissionProvider> make_permission_provider() {
  return std::make_shared<GrantedPermissions>();
}

PermissionState read_permission_state(PermissionProvider& provider) {
  PermissionState state;
  // Separate statements fix the order of the two reads, which a scripted provider can observe.
  state.screen_capture = status_of(provider.screen_capture_granted());
  state.accessibility = status_of(provider.accessibility_trusted());
  return state;
}

std::string to_text(const PermissionState& state) {
  // Doubled braces print as single ones in fmt.
  return fmt::format("PermissionState {{ screen_capture: {}, accessibility: {} }}",
                     status_text(state.screen_capture), status_text(state.accessibility));
}

}  // namespace framewell::platform
