/*
 * Reads the two kinds of links into plain records and keeps the tokens of sign-ins that wait for
 * the page. Both parsers go through parse_our_link, which splits the text and checks scheme and
 * host, and then walk the decoded name and value pairs. A callback goes further: await_acceptance
 * stores its tokens in a mutex-guarded list, and accept_session finds them by access token and
 * hands them to the log masking. The clock-in request instead crosses to JSON and back through
 * to_json_value and clock_in_request_from_json.
 */
#include "deep_link/auth.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/text/strings.h"
#include "cloud_logs/scope.h"
#include "deep_link/url.h"
#include "http/url.h"

namespace framewell::deep_link_auth {

namespace {

constexpr std::string_view kClockInHost = "clock-in";
constexpr std::string_view kCallbackHost = "callback";
constexpr std::string_view kUrnPrefix = "urn:uuid:";

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 36 characters with hyphens at 8, 13, 18 and 23 and hex digits elsewhere.
bool is_hyphenated_uuid(std::string_view text) {
  // The length test comes first so that the loop reaches all four hyphen places; a shorter text
  // could otherwise pass without them.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::optional<deep_link_url::LinkUrl> parse_our_link(std::string_view link, std::string_view host) {
  auto url = deep_link_url::parse(link);
  if (!url || url->scheme != kScheme || url->host != host) return std::nullopt;
  return url;
}

Pairs pairs_of(const std::optional<std::string>& part) {
  return part ? http_client::parse_form_urlencoded(*part) : Pairs{};
}

// An optional single "+" or "-", then one or more ASCII digits, within the signed 64-bit
// range; anything else reads as 0.
std::int64_t parse_expires_at(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  // Stops "12a4", "1.5" and also "--5", whose second sign is still in `digits`; a lone "-" leaves
  // `digits` empty. Past this point `text` has at least one character, which text.front() below
  // relies on.
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  // 9223372036854775808 is one past the largest value, so from_chars reports an error and the
  // result is 0, not a clipped number.
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return 0;
  return value;
}

}  // namespace

std::optional<std::string> normalize_uuid(std::string_view text) {
  // `hyphenated` views either `text` or `joined`, so `joined` is declared out here to outlive the
  // branch that fills it.
  std::string_view hyphenated;
  std::string joined;
  // The length picks the spelling: 32 plain digits, 36 hyphenated, 38 in braces, 45 with the
  // 9-character URN prefix. Braces around 32 digits make 34 and match no branch.
  if (text.size() == 32) {
    if (!std::all_of(text.begin(), text.end(), is_hex_digit)) return std::nullopt;
    joined = fmt::format("{}-{}-{}-{}-{}", text.substr(0, 8), text.substr(8, 4), text.substr(12, 4),
                         text.substr(16, 4), text.substr(20, 12));
    hyphenated = joined;
  } else if (text.size() == 36) {
    hyphenated = text;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    hyphenated = text.substr(1, 36);
  } else if (text.size() == kUrnPrefix.size() + 36 && text.starts_with(kUrnPrefix)) {
    hyphenated = text.substr(kUrnPrefix.size());
  } else {
    return std::nullopt;
  }
  if (!is_hyphenated_uuid(hyphenated)) return std::nullopt;
  return strings::to_ascii_lower(hyphenated);
}

std::optional<WorkspaceClockInRequest> parse_workspace_clock_in(std::string_view link) {
  auto url = parse_our_link(link, kClockInHost);
  if (!url) return std::nullopt;
  // The URL parser has already resolved dot segments, so "/a/.." arrives here as "/" and passes.
  if (!url->path.empty() && url->path != "/") return std::nullopt;
  // Even an empty "#" refuses the link: nothing but the query may carry data.
  if (url->fragment || !url->username.empty() || !url->password.empty() || url->port) {
    return std::nullopt;
  }

  std::optional<std::string> token;
  std::optional<std::string> user_id;
  std::optional<std::string> team_id;
  std::set<std::string> seen;
  for (auto& [name, value] : pairs_of(url->query)) {
    // The name is recorded before its value is looked at, so a repeat is refused even when both
    // values are equal.
    if (!seen.insert(name).second) return std::nullopt;
    if (name == "token") {
      if (value.empty() || value.size() > kMaxClockInTokenBytes) return std::nullopt;
      token = std::move(value);
      continue;
    }
    // Every name but `token` must carry a UUID, so an unknown name is refused either here or in
    // the last branch.
    auto uuid = normalize_uuid(value);
    if (!uuid) return std::nullopt;
    if (name == "user_id") {
      user_id = std::move(*uuid);
    } else if (name == "team_id") {
      team_id = std::move(*uuid);
    } else {
      return std::nullopt;
    }
  }
  if (!token || !user_id || !team_id) return std::nullopt;
  return WorkspaceClockInRequest{std::move(*token), std::move(*user_id), std::move(*team_id)};
}

std::optional<VeltoLoginCallback> parse_callback(std::string_view link) {
  auto url = parse_our_link(link, kCallbackHost);
  if (!url) return std::nullopt;

  VeltoLoginCallback callback;
  // Tells an empty `state`, which is accepted, from a missing one, which is not.
  bool has_state = false;
  for (auto& [name, value] : pairs_of(url->query)) {
    if (name == "state") {
      callback.state = std::move(value);
      has_state = true;
      break;
    }
  }
  if (!has_state) return std::nullopt;

  // Each match overwrites its field, expires_at included: after 10, a later "x" sets it back to 0.
  for (auto& [name, value] : pairs_of(url->fragment)) {
    if (name == "access_token") {
      callback.access_token = std::move(value);
    } else if (name == "refresh_token") {
      callback.refresh_token = std::move(value);
    } else if (name == "expires_at") {
      callback.expires_at = parse_expires_at(value);
    } else if (name == "user_id") {
      callback.user_id = std::move(value);
    } else if (name == "email") {
      callback.email = std::move(value);
    }
  }
  return callback;
}

namespace {

// Tokens of callbacks handed to the page and not adopted yet. Any program can open our
// links, so these are not secrets until the page takes one of them up; a flood of forged
// callbacks only pushes out older entries, never grows the list.
struct AwaitedCallbacks {
  std::mutex mutex;
  // Access token first, refresh token second; the newest entry is at the back.
  std::deque<std::pair<std::string, std::string>> tokens;
};

AwaitedCallbacks& awaited_callbacks() {
  // Built on first use and shared by the whole process; callers must lock `mutex` before touching
  // `tokens`.
  static AwaitedCallbacks awaited;
  return awaited;
}

}  // namespace

void await_acceptance(const VeltoLoginCallback& callback) {
  // A stored empty access token would match an empty argument of accept_session, so such a
  // callback is not held.
  if (callback.access_token.empty()) return;
  auto& awaited = awaited_callbacks();
  std::lock_guard lock(awaited.mutex);
  awaited.tokens.emplace_back(callback.access_token, callback.refresh_token);
  while (awaited.tokens.size() > kMaxAwaitedCallbacks) awaited.tokens.pop_front();
}

void accept_session(std::string_view access_token) {
  // Carries the pair out of the locked block, so the logging calls below run without the mutex
  // held.
  std::optional<std::pair<std::string, std::string>> accepted;
  {
    auto& awaited = awaited_callbacks();
    std::lock_guard lock(awaited.mutex);
    auto found = std::find_if(awaited.tokens.begin(), awaited.tokens.end(),
                              [&](const auto& entry) { return entry.first == access_token; });
    if (found == awaited.tokens.end()) return;
    accepted = std::move(*found);
    // One sign-in is adopted at a time: the other callbacks were never the page's.
    awaited.tokens.clear();
  }
  cloud_logs::remember_secret(accepted->first);
  cloud_logs::remember_secret(accepted->second);
}

json::OrderedJson to_json_value(const WorkspaceClockInRequest& request) {
  json::OrderedJson value = json::OrderedJson::object();
  value["token"] = request.token;
  value["user_id"] = request.user_id;
  value["team_id"] = request.team_id;
  return value;
}

json::OrderedJson to_json_value(const VeltoLoginCallback& callback) {
  json::OrderedJson value = json::OrderedJson::object();
  value["access_token"] = callback.access_token;
  value["refresh_token"] = callback.refresh_token;
  value["expires_at"] = callback.expires_at;
  value["user_id"] = callback.user_id;
  value["email"] = callback.email;
  value["state"] = callback.state;
  return value;
}

// Checks only the shape, that is the keys and the string types. Token length and UUID form are not
// tested again, so a user_id of "u" reads back.
Result<WorkspaceClockInRequest> clock_in_request_from_json(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return fail(std::move(document.error()));
  if (!document->is_object()) return fail(json::invalid_type(*document, "struct"));
  // Runs before the required reads, so an object with both an unknown and a missing key reports
  // the unknown one.
  for (const auto& [key, value] : document->items()) {
    if (key != "token" && key != "user_id" && key != "team_id") {
      return fail("unknown field `{}`, expected one of `token`, `user_id`, `team_id`", key);
    }
  }
  auto token = json::required(*document, "token", json::read_string);
  if (!token) return fail(std::move(token.error()));
  auto user_id = json::required(*document, "user_id", json::read_string);
  if (!user_id) return fail(std::move(user_id.error()));
  auto team_id = json::required(*document, "team_id", json::read_string);
  if (!team_id) return fail(std::move(team_id.error()));
  return WorkspaceClockInRequest{std::move(*token), std::move(*user_id), std::move(*team_id)};
}

}  // namespace framewell::deep_link_auth
