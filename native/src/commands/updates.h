// The update check the page runs (`check_app_update`): asks the self-update component for a
// release newer than the running one, or, for a repair, for one at least as new, and hands
// the page a description of it with the number of its pending update record.
#pragma once

#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "platform/components/resources.h"
#include "platform/components/updater.h"

namespace framewell::commands::updater {

// The repair rule: true when `offered` is the same version as `current` or a newer one.
bool version_comparator(std::string_view current, std::string_view offered);

// Null when no release counts; else {"body", "currentVersion", "date", "rawJson", "rid",
// "version"} with the record added to `table`. Failures are the component's text. The
// request gives up after 30 seconds, or at once when `shutdown` is requested.
Result<json::Json> check_app_update(const platform::components::updater::Config& config,
                                    bool reinstall, platform::components::ResourceTable& table,
                                    std::stop_token shutdown = {});

}  // namespace framewell::commands::updater
