/*
 * Posts a workspace request for the signed-in worker and logs its start and end.
 * post_work_management_after notes the sign-in, runs the readiness step and calls
 * post_work_management_for_session, which reads the tokens again, compares the sign-in and opens
 * the log scope. post_work_management then does the logging and posting inside that scope. The
 * tokens come from the manager's auth and the client from the engine, both read at call time.
 */
#include "sync/engine/work_management.h"

#include <utility>

#include "base/ids.h"
#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "sync/recording_system_client/work_management.h"

namespace framewell::sync {

namespace work_management {

// The word steers classification and logging; the body itself is posted as given. {"action":5} and
// a null body both yield "bootstrap".
std::string action_of(const json::Json& body) {
  if (body.is_object()) {
    auto found = body.find("action");
    if (found != body.end() && found->is_string()) return found->get<std::string>();
  }
  return "bootstrap";
}

// Matching is case-sensitive: "shift" with "Review" is an action. The result picks the start
// line's target and wording, nothing in the request.
RequestClass classify(std::string_view path, std::string_view action) {
  if (path == "bootstrap") return RequestClass::poll;
  if (path == "shift" && action == "review") return RequestClass::poll;
  if (path == "schedules" && action == "get") return RequestClass::poll;
  return RequestClass::action;
}

}  // namespace work_management

Result<json::Json> post_work_management(SyncEngine& engine, std::string_view path,
                                        const json::Json& body, const auth::AuthTokens& tokens,
                                        std::chrono::milliseconds timeout) {
  const std::string action = work_management::action_of(body);
  const auto started = engine.clock().now();
  if (work_management::classify(path, action) == work_management::RequestClass::poll) {
    observability::log_debug(WORKSPACE_POLL_LOG_TARGET, "Workspace poll started: {}/{}", path,
                             action);
  } else {
    observability::log_debug(WORK_MANAGEMENT_LOG_TARGET, "Workspace action started: {}/{}", path,
                             action);
  }

  // Copied out: the cell is not held while the request runs.
  auto client = engine.client.get();
  // A missing client becomes an ordinary failed result, so it still gets its end line below.
  Result<json::Json> result = client ? recording_system_client::post_work_management_with_timeout(
                                           *client, path, body, tokens.access_token, timeout)
                                     : fail(std::string(SYNC_NOT_INITIALIZED));

  const auto duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(engine.clock().now() - started).count();
  // Polls end under the action target too, and a failed poll warns there.
  if (result) {
    observability::log_debug(WORK_MANAGEMENT_LOG_TARGET,
                             "Workspace action finished: {}/{}, duration_ms={}, result=ok", path,
                             action, duration_ms);
  } else {
    observability::log_warn(WORK_MANAGEMENT_LOG_TARGET,
                            "Workspace action failed: {}/{}, duration_ms={}, error={}", path,
                            action, duration_ms, result.error());
  }
  return result;
}

Result<json::Json> post_work_management_for_session(
    SyncManager& manager, std::string_view path, const json::Json& body,
    std::optional<std::string> expected_auth_session_id, std::chrono::milliseconds timeout) {
  auto tokens = manager.auth.get();
  if (!tokens) return fail(std::string(MISSING_RECORDER_AUTHENTICATION));
  // Without an expected id, whichever sign-in is current is used.
  if (expected_auth_session_id && *expected_auth_session_id != tokens->auth_session_id) {
    return fail(std::string(ACCOUNT_CHANGED_DURING_CHECKS));
  }

  // Starting from the current scope keeps the caller's other fields.
  cloud_logs::Scope scope = cloud_logs::current_scope();
  scope.user_id = tokens->user_id;
  scope.operation_id = ids::new_uuid_v4();
  return cloud_logs::scoped(std::move(scope), [&] {
    return post_work_management(*manager.engine, path, body, *tokens, timeout);
  });
}

Result<json::Json> post_work_management_after(SyncManager& manager, std::string_view path,
                                              const json::Json& body,
                                              const ReadinessStep& readiness,
                                              std::chrono::milliseconds timeout) {
  auto tokens = manager.auth.get();
  if (!tokens) return fail(std::string(MISSING_RECORDER_AUTHENTICATION));
  if (readiness) readiness();
  // The id was read before readiness ran, while the tokens sent are read after it, so a token
  // refreshed meanwhile within the same sign-in is used.
  return post_work_management_for_session(manager, path, body, tokens->auth_session_id, timeout);
}

}  // namespace framewell::sync
