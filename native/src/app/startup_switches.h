// The one start-up switch of the shell read from the environment: close-to-tray.
#pragma once

#include <string_view>

namespace framewell::app {

inline constexpr const char* DISABLE_CLOSE_TO_TRAY_VARIABLE = "VELTO_DISABLE_CLOSE_TO_TRAY";

// True only for exactly "true", "TRUE", "True" or "1", as they stand (no trimming).
bool close_to_tray_disabled(const char* value);
// Reads VELTO_DISABLE_CLOSE_TO_TRAY.
bool close_to_tray_disabled_from_environment();

}  // namespace framewell::app
