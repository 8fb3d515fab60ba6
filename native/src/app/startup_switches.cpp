#include "app/startup_switches.h"

#include <cstdlib>

namespace framewell::app {

bool close_to_tray_disabled(const char* value) {
  if (value == nullptr) return false;
  std::string_view text(value);
  return text == "true" || text == "TRUE" || text == "True" || text == "1";
}

bool close_to_tray_disabled_from_environment() {
  return close_to_tray_disabled(std::getenv(DISABLE_CLOSE_TO_TRAY_VARIABLE));
}

}  // namespace framewell::app
