#include "commands/sync.h"

#include <string>
#include <string_view>
#include <utility>

#include "sync/lifecycle.h"
#include "sync/manual_sync.h"
#include "sync/stats.h"

namespace framewell::commands::sync {

namespace {

// The dispatcher's wording for an argument the page left out or gave the wrong type.
Result<std::string> read_string_argument(const json::Json& arguments, std::string_view key,
                                         std::string_view command) {
  auto invalid = [&](std::string_view problem) {
    return fail("invalid args `{}` for command `{}`: {}", key, command, problem);
  };
  if (!arguments.is_object()) return invalid(json::invalid_type(arguments, "a map"));
  auto found = arguments.find(key);
  if (found == arguments.end()) return invalid(json::missing_field(key));
  auto value = json::read_string(*found);
  if (!value) return invalid(value.error());
  return value;
}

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
