// The clock-in request that a clock-in link brought, waiting for the page to fetch it. The
// link may arrive before the page has loaded (a launch by the link), so the request is kept
// here, in memory only, until the page asks with take_workspace_clock_in.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "deep_link/auth.h"

namespace framewell::commands::workspace {

// One slot: a new request replaces the one waiting, taking it leaves the slot empty. The
// lock is held only for the replace or the take, so callers may use it from any thread.
class WorkspaceClockIn {
 public:
  void replace(deep_link_auth::WorkspaceClockInRequest request);
  std::optional<deep_link_auth::WorkspaceClockInRequest> take();

 private:
  std::mutex mutex_;
  std::optional<deep_link_auth::WorkspaceClockInRequest> pending_;
};

// The page's command: the waiting request as {"token","user_id","team_id"}, or null when
// none waits. A request is handed out once. Its token is not yet taken for a secret: any web
// page can send a clock-in link naming the signed-in worker, and a token that only came in
// a link must not decide what the logs hide.
Result<json::OrderedJson> take_workspace_clock_in(WorkspaceClockIn& pending);

// The field of a clock-in body that carries a link's token to the server.
inline constexpr std::string_view CLOCK_IN_TOKEN_FIELD = "clock_in_token";

// Called with a clock-in body once the server has accepted it (answered with success): its
// CLOCK_IN_TOKEN_FIELD, when it is a non-empty string, is a credential the server took, and
// is remembered as a secret from then on, so the logs hide it. A refused clock-in leaves
// the list as it was.
void remember_accepted_clock_in_token(const json::Json& body);

}  // namespace framewell::commands::workspace
