#include "commands/workspace_clock_in.h"

#include <utility>

#include "cloud_logs/scope.h"

namespace framewell::commands::workspace {

void WorkspaceClockIn::replace(deep_link_auth::WorkspaceClockInRequest request) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(request);
}

std::optional<deep_link_auth::WorkspaceClockInRequest> WorkspaceClockIn::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, std::nullopt);
}

Result<json::OrderedJson> take_workspace_clock_in(WorkspaceClockIn& pending) {
  auto request = pending.take();
  if (!request) return json::OrderedJson();
  // The token is a credential only for the worker signed in here; a link naming anyone else
  // is dropped by the page, and its text must not decide what the logs hide.
  if (request->user_id == cloud_logs::current_scope().user_id) {
    cloud_logs::remember_secret(request->token);
  }
  return deep_link_auth::to_json_value(*request);
}

}  // namespace framewell::commands::workspace
