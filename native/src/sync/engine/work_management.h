// Work-management requests made for the signed-in worker (start-up snapshot, shifts, tasks,
// reports, schedules). Each request takes the worker's tokens at the moment it starts, runs
// in a log scope of its own (the worker's user id and a fresh operation id), is logged with
// its duration, and is bounded by a time-out, WORK_MANAGEMENT_TIMEOUT unless the caller
// gives another.
//
// Routine polls of the page (the start-up snapshot, the shift review, reading the schedules)
// log their start under a target of their own, so they can be kept out of the way of the
// worker's actions.
//
// These are operations of the managed sync state and of the engine, given here as free
// functions over them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "sync/engine/engine.h"
#include "sync/engine/mod.h"
#include "sync/recording_system_client/auth.h"

namespace framewell::sync {

inline constexpr std::chrono::seconds WORK_MANAGEMENT_TIMEOUT{20};
inline constexpr std::string_view WORKSPACE_POLL_LOG_TARGET = "recorder_workspace_poll";
inline constexpr std::string_view WORK_MANAGEMENT_LOG_TARGET = "framewell_poc_lib::sync";

inline constexpr std::string_view MISSING_RECORDER_AUTHENTICATION =
    "Missing recorder authentication";
inline constexpr std::string_view ACCOUNT_CHANGED_DURING_CHECKS =
    "The signed-in account changed during recording checks. Try again.";
inline constexpr std::string_view SYNC_NOT_INITIALIZED = "Recorder sync is not initialized";

namespace work_management {

enum class RequestClass { poll, action };

// The body's member "action" when it is a string, else "bootstrap".
std::string action_of(const json::Json& body);

// Polls: "bootstrap" with any action, "shift" with "review", "schedules" with "get".
// Everything else is an action.
RequestClass classify(std::string_view path, std::string_view action);

}  // namespace work_management

// The engine's part: classifies and logs the request (start, then end with the duration),
// copies the engine's client ("Recorder sync is not initialized" without one) and posts
// with `timeout`. Call inside the request's log scope.
Result<json::Json> post_work_management(
    SyncEngine& engine, std::string_view path, const json::Json& body,
    const auth::AuthTokens& tokens, std::chrono::milliseconds timeout = WORK_MANAGEMENT_TIMEOUT);

// One request for the signed-in worker: "Missing recorder authentication" when no tokens
// are held; when `expected_auth_session_id` is given and the tokens now belong to another
// sign-in, the changed-account failure, with nothing sent. Otherwise posts inside a log
// scope carrying the worker's user id and a new operation id.
Result<json::Json> post_work_management_for_session(
    SyncManager& manager, std::string_view path, const json::Json& body,
    std::optional<std::string> expected_auth_session_id,
    std::chrono::milliseconds timeout = WORK_MANAGEMENT_TIMEOUT);

// A step that must complete before a request is sent; it cannot fail.
using ReadinessStep = std::function<void()>;

// The clock-in path: reads the tokens ("Missing recorder authentication" without), runs
// `readiness`, then posts only if the same sign-in still holds (see above). No lock is
// held while `readiness` runs.
Result<json::Json> post_work_management_after(
    SyncManager& manager, std::string_view path, const json::Json& body,
    const ReadinessStep& readiness, std::chrono::milliseconds timeout = WORK_MANAGEMENT_TIMEOUT);

}  // namespace framewell::sync
