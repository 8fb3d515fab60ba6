/*
 * Forwards the page's JSON bodies to the work-management endpoints and returns the replies. The
 * plain commands share one path: read the body argument, post it, then pass the result through a
 * step that reports an expired session to the page. The shift command leaves that path for a
 * clock-in, which gets an extra field, a readiness check and a follow-up on success, but its
 * result goes through the same expiry step.
 */
#include "commands/workspace.h"

#include <utility>

#include "commands/arguments.h"
#include "commands/workspace_clock_in.h"
#include "sync/engine/work_management.h"

namespace framewell::commands::workspace {

namespace {

constexpr std::string_view kClockInAction = "clock_in";

// Tolerates any JSON: an array, a missing action or {"action": 5} gives false, not an error. The
// order matters, since the iterator may be read only after the end test and get_ref needs a
// string.
bool is_clock_in(const json::Json& body) {
  if (!body.is_object()) return false;
  auto action = body.find("action");
  return action != body.end() && action->is_string() &&
         action->get_ref<const std::string&>() == kClockInAction;
}

// `command` is used only when reading the argument, while `path` selects the endpoint. A failed
// read returns before post(), so it emits no expiry event.
Result<json::Json> post_command(platform::EventSink& app, sync::SyncManager& sync,
                                const json::Json& arguments, std::string_view command,
                                std::string_view path) {
  auto body = read_argument(arguments, "body", command);
  if (!body) return fail(std::move(body.error()));
  return post(app, sync, path, *body);
}

}  // namespace

json::Json shift_payload(json::Json body) {
  // The test guarantees an object, which indexing by key needs. Assignment replaces any
  // recorder_version the page supplied.
  if (is_clock_in(body)) body["recorder_version"] = RECORDER_VERSION;
  return body;
}

Result<json::Json> workspace_result(platform::EventSink& app, Result<json::Json> result) {
  // error() may be read only on a failure, so the result is tested first. The prefix includes the
  // colon, so the code must stand at the very start of the text.
  if (!result && result.error().starts_with("AUTH_EXPIRED:")) {
    app.emit(sync::SYNC_AUTH_EXPIRED_EVENT, json::Json());
  }
  return result;
}

Result<json::Json> post(platform::EventSink& app, sync::SyncManager& sync, std::string_view path,
                        const json::Json& body) {
  return workspace_result(app,
                          sync::post_work_management_for_session(sync, path, body, std::nullopt));
}

Result<json::Json> workspace_bootstrap(platform::EventSink& app, sync::SyncManager& sync,
                                       const json::Json& arguments) {
  return post_command(app, sync, arguments, "workspace_bootstrap", "bootstrap");
}

Result<json::Json> workspace_tasks(platform::EventSink& app, sync::SyncManager& sync,
                                   const json::Json& arguments) {
  return post_command(app, sync, arguments, "workspace_tasks", "tasks");
}

Result<json::Json> workspace_report(platform::EventSink& app, sync::SyncManager& sync,
                                    const json::Json& arguments) {
  return post_command(app, sync, arguments, "workspace_report", "report");
}

Result<json::Json> workspace_schedules(platform::EventSink& app, sync::SyncManager& sync,
                                       const json::Json& arguments) {
  return post_command(app, sync, arguments, "workspace_schedules", "schedules");
}

Result<json::Json> workspace_shift(platform::EventSink& app, sync::SyncManager& sync,
                                   screenpipe::RecordingReadiness& recorder,
                                   const json::Json& arguments) {
  auto body = read_argument(arguments, "body", "workspace_shift");
  if (!body) return fail(std::move(body.error()));
  json::Json payload = shift_payload(std::move(*body));
  // Tests the payload because the body has been moved from; the added field leaves "action" alone,
  // so the answer is the same.
  if (!is_clock_in(payload)) return post(app, sync, "shift", payload);
  // The readiness check is handed over as a callback rather than run here, so the sync layer
  // decides when it happens relative to the request.
  auto result = workspace_result(
      app, sync::post_work_management_after(sync, "shift", payload,
                                            [&recorder] { recorder.check_recording_readiness(); }));
  // Only now is a link's token known to be a credential: the server took it.
  if (result) remember_accepted_clock_in_token(payload);
  // The clock-in reply goes back as it came; remembering the token does not alter it.
  return result;
}

}  // namespace framewell::commands::workspace
