// Settings of the running program that come from its environment at start, with the value
// its build fixed (app/build_settings.h) behind them: the workspace server's API key (a
// secret, so never compiled into the page) and the public key that updates must be signed
// with.
#pragma once

#include <string>
#include <string_view>

namespace framewell::app {

inline constexpr const char* RECORDING_SYSTEM_API_KEY_VARIABLE = "VELTO_RECORDING_SYSTEM_API_KEY";
// The release manifest of the product, when the build names no other.
inline constexpr std::string_view DEFAULT_UPDATER_ENDPOINT =
    "https://workspace.velto.app/download/latest.json";

// The value of `variable`, trimmed; empty when unset or blank.
std::string setting_from_environment(const char* variable);

// VELTO_RECORDING_SYSTEM_API_KEY, else the key the build fixed, else empty (the page then
// says sign-in is not configured). Handed to the page, which sends it with sign-in, sync
// and diagnostics requests.
std::string recording_system_api_key(std::string_view build_key);

// VELTO_UPDATER_PUBKEY, else the key the build fixed, else empty, which turns updates off.
std::string updater_pubkey(std::string_view build_key);

}  // namespace framewell::app
