// The two kinds of links of our URL scheme "velto-recorder" that the agent acts on:
//
//   velto-recorder://callback?state=…#access_token=…&refresh_token=…&expires_at=…&…
//     the end of a browser sign-in that the page started; the page checks the state and
//     takes the session over.
//   velto-recorder://clock-in?token=…&user_id=<uuid>&team_id=<uuid>
//     the workspace web app asking this machine to clock the worker in.
//
// Any program can open such a link, so both parsers are strict and never fail loudly: text
// that is not exactly their kind of link gives nothing. The links carry credentials; never
// log their text. Parsing remembers nothing as a secret: a link's tokens are masked in the
// logs only once the link is accepted (await_acceptance / accept_session, and the clock-in
// slot's take), so a forged link cannot make the logs hide words of its choosing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::deep_link_auth {

inline constexpr std::string_view kScheme = "velto-recorder";
inline constexpr std::size_t kMaxClockInTokenBytes = 2048;
// Callbacks handed to the page whose tokens are held for acceptance; older ones drop out.
inline constexpr std::size_t kMaxAwaitedCallbacks = 8;

struct WorkspaceClockInRequest {
  // 1 to 2048 bytes, as decoded from the query.
  std::string token;
  // UUIDs, always lower-case hyphenated (8-4-4-4-12).
  std::string user_id;
  std::string team_id;

  bool operator==(const WorkspaceClockInRequest&) const = default;
};

struct VeltoLoginCallback {
  // From the fragment; empty (0) when absent.
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
  std::string user_id;
  std::string email;
  // From the query; required, may be empty.
  std::string state;

  bool operator==(const VeltoLoginCallback&) const = default;
};

// The sign-in callback in `link`, or nullopt when it is none: scheme and host "callback"
// must match, and the query must name a `state` (the first one counts). Fragment fields
// that are absent stay empty; a later pair of the same name wins; an `expires_at` that is
// not a signed 64-bit decimal reads as 0.
std::optional<VeltoLoginCallback> parse_callback(std::string_view link);

// The clock-in request in `link`, or nullopt when the link breaks any rule: host exactly
// "clock-in"; path empty or "/"; no fragment, user, password or port; the query holding
// exactly `token` (1 to 2048 bytes decoded), `user_id` and `team_id` (UUIDs as 32 hex
// digits, hyphenated, hyphenated in braces or "urn:uuid:"-prefixed), each once.
std::optional<WorkspaceClockInRequest> parse_workspace_clock_in(std::string_view link);

// Holds the callback's tokens (in memory only) until the page adopts its session.
void await_acceptance(const VeltoLoginCallback& callback);
// The page handed over the session with this access token: when it came from an awaited
// callback, that callback's access and refresh tokens are remembered as secrets from now on
// and the other awaited callbacks are forgotten. Any other token changes nothing here.
void accept_session(std::string_view access_token);

// {"token","user_id","team_id"} in this order.
json::OrderedJson to_json_value(const WorkspaceClockInRequest& request);
// {"access_token","refresh_token","expires_at","user_id","email","state"} in this order.
json::OrderedJson to_json_value(const VeltoLoginCallback& callback);

// Reads the request back from its JSON object: all three keys, each a string; any other
// key or a repeated key is refused.
Result<WorkspaceClockInRequest> clock_in_request_from_json(std::string_view text);

// The UUID in any of the four accepted spellings, as lower-case hyphenated text.
std::optional<std::string> normalize_uuid(std::string_view text);

}  // namespace framewell::deep_link_auth
