#include "commands/sync.h"

#include <string>
#include <string_view>
#include <utility>

#include "commands/arguments.h"
#include "sync/pass/lifecycle.h"
#include "sync/pass/manual_sync.h"
#include "sync/pass/stats.h"

namespace framewell::commands::sync {

namespace {

Result<json::Json> null_or_error(Result<void> result) {
  if (!result) return fail(std::move(result.error()));
  return json::Json();
}

}  // namespace

Result<json::Json> init_sync(framewell::sync::SyncManager& sync, const json::Json& arguments,
                             framewell::sync::AppHandle app_handle) {
  constexpr std::string_view kCommand = "init_sync";
  auto workspace_url = read_string_argument(arguments, "workspaceUrl", kCommand);
  if (!workspace_url) return fail(std::move(workspace_url.error()));
  auto api_key = read_string_argument(arguments, "apiKey", kCommand);
  if (!api_key) return fail(std::move(api_key.error()));
  return null_or_error(
      framewell::sync::init(sync, std::move(app_handle), *workspace_url, *api_key));
}

Result<json::Json> pause_sync(framewell::sync::SyncManager& sync) {
  framewell::sync::pause(sync);
  return json::Json();
}

Result<json::Json> resume_sync(framewell::sync::SyncManager& sync) {
  framewell::sync::resume(sync);
  return json::Json();
}

Result<json::Json> trigger_sync_now(framewell::sync::SyncManager& sync) {
  return null_or_error(framewell::sync::trigger_now(sync));
}

Result<json::Json> retry_failed_sync_data(framewell::sync::SyncManager& sync) {
  return null_or_error(framewell::sync::retry_failed_data(sync));
}

Result<json::OrderedJson> get_sync_status(framewell::sync::SyncManager& sync) {
  return framewell::sync::types::to_json_value(framewell::sync::engine::get_stats(*sync.engine));
}

Result<json::OrderedJson> get_sync_diagnostics(framewell::sync::SyncManager& sync) {
  return framewell::sync::types::to_json_value(framewell::sync::get_diagnostics(sync));
}

}  // namespace framewell::commands::sync
