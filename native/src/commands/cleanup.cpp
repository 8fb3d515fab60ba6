/*
 * Connects the page's two cleanup commands to the sync cleanup code: arguments are read on the way
 * in, and results become JSON on the way out. An error from below is passed on with its text
 * unchanged.
 */
#include "commands/cleanup.h"

#include <utility>

#include "commands/arguments.h"
#include "sync/cleanup/run.h"

namespace framewell::commands::cleanup {

namespace {

constexpr std::string_view SET_CLEANUP_CONFIG = "set_cleanup_config";

}  // namespace

Result<json::Json> set_cleanup_config(framewell::sync::SyncManager& sync,
                                      const json::Json& arguments) {
  auto enabled = read_bool_argument(arguments, "enabled", SET_CLEANUP_CONFIG);
  if (!enabled) return fail(std::move(enabled.error()));
  // Both arguments are read before the store call, so a bad retentionDays cannot leave `enabled`
  // changed alone.
  auto days = read_u32_argument(arguments, "retentionDays", SET_CLEANUP_CONFIG);
  if (!days) return fail(std::move(days.error()));
  if (auto stored = framewell::sync::cleanup::set_cleanup_config(*sync.engine, *enabled, *days);
      !stored)
    return fail(std::move(stored.error()));
  // A default-constructed Json is null, the reply for success.
  return json::Json();
}

Result<json::OrderedJson> trigger_cleanup_now(framewell::sync::SyncManager& sync) {
  auto stats = framewell::sync::cleanup::trigger_cleanup_now(sync);
  if (!stats) return fail(std::move(stats.error()));
  return framewell::sync::types::to_json_value(*stats);
}

}  // namespace framewell::commands::cleanup
