// The clock-in request that a clock-in link brought, waiting for the page to fetch it. The
// link may arrive before the page has loaded (a launch by the link), so the request is kept
// here, in memory only, until the page asks with take_workspace_clock_in.
#pragma once

#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/result.h"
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
// none waits. A request is handed out once. A request for the signed-in user (the log
// scope's user) is accepted by this: its token is remembered as a secret from then on.
Result<json::OrderedJson> take_workspace_clock_in(WorkspaceClockIn& pending);

}  // namespace framewell::commands::workspace
