/*
 * Passes a waiting clock-in request to the page and, as a separate later step, puts an accepted
 * body's token on the list of secrets.
 */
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
  // The exchange empties the slot under the same lock, so two callers cannot both get one request.
  // Moving out of the optional would leave it engaged.
  return std::exchange(pending_, std::nullopt);
}

Result<json::OrderedJson> take_workspace_clock_in(WorkspaceClockIn& pending) {
  auto request = pending.take();
  if (!request) return json::OrderedJson();
  return deep_link_auth::to_json_value(*request);
}

void remember_accepted_clock_in_token(const json::Json& body) {
  if (!body.is_object()) return;
  auto token = body.find(CLOCK_IN_TOKEN_FIELD);
  if (token == body.end() || !token->is_string()) return;
  const auto& text = token->get_ref<const std::string&>();
  if (!text.empty()) cloud_logs::remember_secret(text);
}

}  // namespace framewell::commands::workspace
