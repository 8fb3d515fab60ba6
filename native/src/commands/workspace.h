// The page's work-management commands. The page never calls the workspace server itself:
// it passes a JSON body, which goes to /api/framewell/workspace/<path> for the signed-in
// worker, and gets the server's JSON reply back unchanged, or a failure text.
//
// Failure texts the page acts on: "WORKSPACE_TIMEOUT: …" (the server may or may not have
// acted; re-read its state) and "AUTH_EXPIRED: …" (the session expired; the page is also
// sent "sync-auth-expired" so it can refresh the session).
#pragma once

#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "platform/events.h"
#include "screenpipe/readiness.h"
#include "sync/engine/mod.h"

namespace framewell::commands::workspace {

// What this build reports to the server when it clocks the worker in.
inline constexpr std::string_view RECORDER_VERSION = "11.4.0";

// A clock-in body (an object whose "action" is the string "clock_in") gets
// "recorder_version" set to RECORDER_VERSION; any other body passes unchanged.
json::Json shift_payload(json::Json body);

// Sends sync::SYNC_AUTH_EXPIRED_EVENT to the page when `result` is a failure beginning
// "AUTH_EXPIRED:"; gives `result` back unchanged.
Result<json::Json> workspace_result(platform::EventSink& app, Result<json::Json> result);

// One request to `path` for the signed-in worker, through workspace_result.
Result<json::Json> post(platform::EventSink& app, framewell::sync::SyncManager& sync,
                        std::string_view path, const json::Json& body);

// Each takes the page's arguments {"body": <any JSON, null included>}; a missing body fails
// with the argument error before anything is sent.
Result<json::Json> workspace_bootstrap(platform::EventSink& app, framewell::sync::SyncManager& sync,
                                       const json::Json& arguments);
Result<json::Json> workspace_tasks(platform::EventSink& app, framewell::sync::SyncManager& sync,
                                   const json::Json& arguments);
Result<json::Json> workspace_report(platform::EventSink& app, framewell::sync::SyncManager& sync,
                                    const json::Json& arguments);
Result<json::Json> workspace_schedules(platform::EventSink& app, framewell::sync::SyncManager& sync,
                                       const json::Json& arguments);
// Clock-in ("action": "clock_in") adds the recorder version, runs the recorder's readiness
// check and refuses to send if another sign-in took over meanwhile; once the server has
// accepted it, a link's clock_in_token in it is remembered as a secret
// (remember_accepted_clock_in_token). Every other action is a plain request to "shift".
Result<json::Json> workspace_shift(platform::EventSink& app, framewell::sync::SyncManager& sync,
                                   framewell::screenpipe::RecordingReadiness& recorder,
                                   const json::Json& arguments);

}  // namespace framewell::commands::workspace
