#include "commands/workspace_clock_in.h"

#include <utility>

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
  return deep_link_auth::to_json_value(*request);
}

}  // namespace framewell::commands::workspace
