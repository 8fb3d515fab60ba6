// The HTTP exchange behind the page's work-management commands (start-up snapshot, shifts,
// tasks, reports, schedules): one POST of the page's JSON body to
// /api/framewell/workspace/<path>, the server's JSON reply handed back as it came.
//
// A time-out is reported with its own prefix, "WORKSPACE_TIMEOUT: ", because it says nothing
// about whether the server acted: the page then re-reads the server's state before it
// reports a failure.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "http/client.h"
#include "sync/recording_system_client/client.h"

namespace framewell::sync::recording_system_client {

inline constexpr std::string_view WORKSPACE_TIMEOUT_PREFIX = "WORKSPACE_TIMEOUT: ";

// "WORKSPACE_TIMEOUT: Workspace request timed out: {error}" for a time-out, else
// "Network error calling Workspace: {error}".
std::string work_management_error(const http_client::Error& error);

// POSTs `body` (compact JSON, content type application/json) with the API key and the
// bearer token; no request id, no retry. `timeout` bounds the whole exchange, the reading
// of the reply included. The reply body is read whatever the status:
//   401      -> "AUTH_EXPIRED: {summary}"
//   2xx      -> the body as one JSON value, or "Failed to parse Workspace response: {why}"
//   other    -> "{status}: {summary}"
Result<json::Json> post_work_management_with_timeout(const WorkspaceSync& client,
                                                     std::string_view path, const json::Json& body,
                                                     std::string_view access_token,
                                                     std::chrono::milliseconds timeout);

// The reply of such a POST read as described above, from its status and its body's text.
Result<json::Json> read_work_management_reply(int status, std::string_view text);

}  // namespace framewell::sync::recording_system_client
