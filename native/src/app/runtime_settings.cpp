#include "app/runtime_settings.h"

#include <cstdlib>

#include "base/strings.h"
#include "platform/components/updater.h"

namespace framewell::app {

std::string setting_from_environment(const char* variable) {
  const char* value = std::getenv(variable);
  return value == nullptr ? std::string() : std::string(strings::trim(value));
}

std::string recording_system_api_key_from_environment() {
  return setting_from_environment(RECORDING_SYSTEM_API_KEY_VARIABLE);
}

std::string updater_pubkey() {
  std::string key = setting_from_environment(platform::components::updater::PUBKEY_VARIABLE);
  if (!key.empty()) return key;
#ifdef VELTO_UPDATER_PUBKEY
  return std::string(strings::trim(VELTO_UPDATER_PUBKEY));
#else
  return {};
#endif
}

}  // namespace framewell::app
