#include "app/runtime_settings.h"

#include <cstdlib>

#include "base/text/strings.h"
#include "platform/components/updater.h"

namespace framewell::app {

std::string setting_from_environment(const char* variable) {
  const char* value = std::getenv(variable);
  return value == nullptr ? std::string() : std::string(strings::trim(value));
}

namespace {

std::string environment_or_build(const char* variable, std::string_view build_value) {
  std::string value = setting_from_environment(variable);
  if (!value.empty()) return value;
  return std::string(strings::trim(build_value));
}

}  // namespace

std::string recording_system_api_key(std::string_view build_key) {
  return environment_or_build(RECORDING_SYSTEM_API_KEY_VARIABLE, build_key);
}

std::string updater_pubkey(std::string_view build_key) {
  return environment_or_build(platform::components::updater::PUBKEY_VARIABLE, build_key);
}

}  // namespace framewell::app
