#include "commands/sync_auth.h"

#include <string_view>
#include <utility>

#include "commands/arguments.h"
#include "deep_link/auth.h"
#include "sync/engine/auth_handover.h"

namespace framewell::commands::sync {

Result<json::Json> set_sync_auth(framewell::sync::SyncManager& sync, const json::Json& arguments) {
  constexpr std::string_view kCommand = "set_sync_auth";
  auto access_token = read_string_argument(arguments, "accessToken", kCommand);
  if (!access_token) return fail(std::move(access_token.error()));
  auto user_id = read_string_argument(arguments, "userId", kCommand);
  if (!user_id) return fail(std::move(user_id.error()));
  // A browser sign-in's tokens become secrets here, once the page has checked the callback.
  deep_link_auth::accept_session(*access_token);
  framewell::sync::set_auth(sync, std::move(*access_token), std::move(*user_id));
  return json::Json();
}

Result<json::Json> clear_sync_auth(framewell::sync::SyncManager& sync) {
  framewell::sync::clear_auth(sync);
  return json::Json();
}

Result<json::Json> suppress_sync_auth(framewell::sync::SyncManager& sync) {
  framewell::sync::suppress_auth_after_refresh_retry(sync);
  return json::Json();
}

}  // namespace framewell::commands::sync
