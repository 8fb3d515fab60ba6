// The log scope: which server, user, recording session and operation a log record belongs
// to. Every record sent to the workspace server carries the scope in force when it was
// logged.
//
// The scope in force is the per-thread slot `SCOPE` when it is set, otherwise the cloud
// logger's default scope (user and server of the signed-in session), otherwise the empty
// scope. Work moved to another thread does not inherit the slot: read `current_scope()`
// before handing the work over and run it with `scoped`, or use `spawn_blocking`, which
// does both.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/concurrency/blocking_pool.h"
#include "base/result.h"
#include "base/text/json.h"

namespace framewell::cloud_logs {

struct Scope {
  std::optional<std::string> user_id;
  // Base address of the workspace server; empty while none is configured.
  std::string endpoint;
  std::optional<std::string> recording_session_id;
  // Sent with sync batches as the header x-recorder-operation-id.
  std::optional<std::string> operation_id;

  bool operator==(const Scope&) const = default;
};

// {"user_id":…,"endpoint":…,"recording_session_id":…,"operation_id":…} in this order,
// absent values as null.
json::OrderedJson to_ordered_json(const Scope& scope);
std::string to_json_text(const Scope& scope);

// Keys in any order, other keys ignored. `endpoint` must be present and a string; the
// other three may be a string, null or missing. Any other type is refused, so the
// document that holds the scope is unreadable.
Result<Scope> scope_from_json(const json::Json& value);
// As above, from text; a key given twice anywhere in the document is refused too.
Result<Scope> parse_scope(std::string_view text);

// The per-thread slot. Set it only through ScopeGuard (or scoped/spawn_blocking), so the
// earlier value always comes back.
extern thread_local std::optional<Scope> SCOPE;

// Sets the slot for its lifetime and restores the earlier value when it ends, also when
// the work inside throws.
class ScopeGuard {
 public:
  explicit ScopeGuard(Scope scope);
  ~ScopeGuard();
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  std::optional<Scope> previous_;
};

// The slot's scope; else the cloud logger's default scope; else the empty scope.
// Copies four short texts and takes at most one lock: it runs for every log record.
Scope current_scope();

// Runs `callable` with the slot set to `scope`; scopes nest, the innermost wins.
template <typename Callable>
decltype(auto) scoped(Scope scope, Callable&& callable) {
  ScopeGuard guard(std::move(scope));
  return std::invoke(std::forward<Callable>(callable));
}

// Wraps `callable` so that, wherever it later runs (a new thread, a loop), it runs inside
// `scope`. Arguments given to the wrapper (a jthread's stop token) are passed through.
template <typename Callable>
auto bind_scope(Scope scope, Callable callable) {
  return [scope = std::move(scope),
          callable = std::move(callable)](auto&&... arguments) mutable -> decltype(auto) {
    ScopeGuard guard(scope);
    return std::invoke(callable, std::forward<decltype(arguments)>(arguments)...);
  };
}

// Runs `callable` on the blocking pool inside the scope in force at the time of this call,
// even if the caller has left that scope before the job starts. The callable's result, or
// what it throws, arrives through the future.
template <typename Callable>
auto spawn_blocking(Callable callable) -> std::future<std::invoke_result_t<Callable&>> {
  return base::blocking_pool().submit(
      [scope = current_scope(), callable = std::move(callable)]() mutable -> decltype(auto) {
        ScopeGuard guard(std::move(scope));
        return std::invoke(callable);
      });
}

// Names the signed-in user in the default scope; nothing clears it. No effect before the
// cloud logger exists.
void set_user(std::optional<std::string> user_id);

// Remembers a text (a token, an API key) that must be masked in every later record.
// Texts shorter than 8 bytes are not remembered (masking them would mangle ordinary
// words); a text already remembered byte for byte is not added again. No effect before
// the cloud logger exists.
void remember_secret(std::string_view secret);

}  // namespace framewell::cloud_logs
