// Settings of the running program that come from its environment at start rather than from
// the build: the workspace server's API key (a secret, so never compiled into the page or the
// program) and the public key that updates must be signed with.
#pragma once

#include <string>
#include <string_view>

namespace framewell::app {

inline constexpr const char* RECORDING_SYSTEM_API_KEY_VARIABLE = "VELTO_RECORDING_SYSTEM_API_KEY";

// The value of `variable`, trimmed; empty when unset or blank.
std::string setting_from_environment(const char* variable);

// VELTO_RECORDING_SYSTEM_API_KEY: handed to the page, which sends it with sign-in, sync and
// diagnostics requests. Empty when unset; the page then says sign-in is not configured.
std::string recording_system_api_key_from_environment();

// VELTO_UPDATER_PUBKEY, else the key fixed by the build (-DVELTO_UPDATER_PUBKEY=...), else
// empty, which turns updates off.
std::string updater_pubkey();

}  // namespace framewell::app
