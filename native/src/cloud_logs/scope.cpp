/*
 * Holds the scope that log records are stamped with and turns it to and from JSON. A lookup goes
 * from the thread's own slot to the logger's shared default and then to an empty value. The slot
 * belongs to one thread and needs no lock, while the default scope and the secret list are shared
 * and are used here only under their own mutexes.
 */
#include "cloud_logs/scope.h"

#include <algorithm>

#include "cloud_logs/cloud_logs.h"

namespace framewell::cloud_logs {

thread_local std::optional<Scope> SCOPE;

namespace {

constexpr std::size_t kShortestSecret = 8;

json::OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? json::OrderedJson(*text) : json::OrderedJson(nullptr);
}

}  // namespace

json::OrderedJson to_ordered_json(const Scope& scope) {
  json::OrderedJson object = json::OrderedJson::object();
  // The ordered object writes keys as they were inserted, so the order of these assignments is the
  // order in the text.
  object["user_id"] = optional_text(scope.user_id);
  object["endpoint"] = scope.endpoint;
  object["recording_session_id"] = optional_text(scope.recording_session_id);
  object["operation_id"] = optional_text(scope.operation_id);
  return object;
}

std::string to_json_text(const Scope& scope) {
  return json::dump_compact(to_ordered_json(scope));
}

Result<Scope> scope_from_json(const json::Json& value) {
  auto endpoint = json::required<std::string>(value, "endpoint", json::read_string);
  if (!endpoint) return fail(std::move(endpoint.error()));
  auto user_id = json::optional<std::string>(value, "user_id", json::read_string);
  if (!user_id) return fail(std::move(user_id.error()));
  auto recording_session_id =
      json::optional<std::string>(value, "recording_session_id", json::read_string);
  if (!recording_session_id) return fail(std::move(recording_session_id.error()));
  auto operation_id = json::optional<std::string>(value, "operation_id", json::read_string);
  if (!operation_id) return fail(std::move(operation_id.error()));
  return Scope{std::move(*user_id), std::move(*endpoint), std::move(*recording_session_id),
               std::move(*operation_id)};
}

Result<Scope> parse_scope(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return fail(std::move(document.error()));
  return scope_from_json(*document);
}

// Moving from an optional leaves it holding a moved-from scope, not empty, so the slot is only
// valid again after the assignment in the body.
ScopeGuard::ScopeGuard(Scope scope) : previous_(std::move(SCOPE)) {
  SCOPE = std::move(scope);
}

ScopeGuard::~ScopeGuard() {
  // An outermost guard holds nullopt here, which empties the slot, so that lookups reach the
  // default scope again. Guards must end on the thread that made them, in reverse order.
  SCOPE = std::move(previous_);
}

// std::mutex has no poisoned state: a holder that throws releases the lock through its
// guard and leaves the value as it was, so the fallbacks for an unusable lock (the empty
// scope here, "change nothing" in the writers below) never arise.

Scope current_scope() {
  if (SCOPE) return *SCOPE;
  if (auto* logs = LOGGER.get()) {
    std::lock_guard lock(logs->default_scope.mutex);
    // The copy is made before the lock is released, so the caller never shares the value with a
    // writer.
    return logs->default_scope.value;
  }
  return Scope{};
}

// Passing nullopt removes the name from the default scope; copies taken earlier keep theirs.
void set_user(std::optional<std::string> user_id) {
  auto* logs = LOGGER.get();
  if (!logs) return;
  std::lock_guard lock(logs->default_scope.mutex);
  logs->default_scope.value.user_id = std::move(user_id);
}

void remember_secret(std::string_view secret) {
  if (secret.size() < kShortestSecret) return;
  auto* logs = LOGGER.get();
  if (!logs) return;
  std::lock_guard lock(logs->secrets.mutex);
  auto& secrets = logs->secrets.value;
  // Search and insertion happen under one lock, so two threads remembering the same text cannot
  // both add it.
  if (std::find(secrets.begin(), secrets.end(), secret) != secrets.end()) return;
  secrets.emplace_back(secret);
}

}  // namespace framewell::cloud_logs
