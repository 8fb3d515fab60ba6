/*
 * Sends one authenticated POST and sorts the outcome into a JSON value or an error text. Failures
 * of the exchange itself go through work_management_error; once the body's text is in hand,
 * read_work_management_reply decides by status alone.
 */
#include "sync/recording_system_client/work_management.h"

#include <fmt/format.h>

namespace framewell::sync::recording_system_client {

std::string work_management_error(const http_client::Error& error) {
  if (error.timed_out) {
    return fmt::format("{}Workspace request timed out: {}", WORKSPACE_TIMEOUT_PREFIX,
                       error.message);
  }
  return fmt::format("Network error calling Workspace: {}", error.message);
}

Result<json::Json> post_work_management_with_timeout(const WorkspaceSync& client,
                                                     std::string_view path, const json::Json& body,
                                                     std::string_view access_token,
                                                     std::chrono::milliseconds timeout) {
  auto request = client.authenticated_post(
      client.endpoint_url(std::string(kWorkspaceActionPathPrefix) + std::string(path)),
      access_token);
  request.with_header("Content-Type", "application/json")
      .with_body(json::dump_compact(body))
      .with_timeout(timeout);

  auto reply = client.client().send(request);
  if (!reply) return fail(work_management_error(reply.error()));

  auto text = reply->text();
  // The status line can arrive and the body still stall. Carrying body_timed_out into a new Error
  // gives that case the same time-out prefix as a stalled send, which the page relies on.
  if (!text) {
    return fail(work_management_error(http_client::Error{text.error(), reply->body_timed_out}));
  }
  return read_work_management_reply(reply->status, *text);
}

Result<json::Json> read_work_management_reply(int status, std::string_view text) {
  if (status == 401) return fail("AUTH_EXPIRED: {}", summarize_error_body(text));
  if (status >= 200 && status <= 299) {
    auto value = json::parse(text);
    if (!value) return fail("Failed to parse Workspace response: {}", value.error());
    return value;
  }
  // Redirect statuses land here too: a 304 is reported as "304: " and the summary.
  return fail("{}: {}", status, summarize_error_body(text));
}

}  // namespace framewell::sync::recording_system_client
