// What a build for a real workspace fixes in the program itself: the workspace server's API
// key, the update key and manifest address, and the crash-report settings. Each program
// gets its own values, generated from its build's workspace settings and handed to start-up
// by main(); an empty value means "not fixed by the build". The environment still wins
// over every one of them at run time.
#pragma once

#include <string_view>

#include "platform/crash_reporting/settings.h"

namespace framewell::app {

struct BuildSettings {
  std::string_view recording_system_api_key = {};
  std::string_view updater_pubkey = {};
  // The release manifest's address; empty keeps the product's own.
  std::string_view updater_endpoint = {};
  crash_reporting::BuildDefaults crash_reports = {};
};

}  // namespace framewell::app

namespace framewell::workspace {

// Defined by the generated source of each program (native/workspace/).
const app::BuildSettings& build_settings();

}  // namespace framewell::workspace
