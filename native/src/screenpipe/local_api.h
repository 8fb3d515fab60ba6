// The engine's local HTTP API on 127.0.0.1: one request shape (the per-run key as bearer,
// an optional compact JSON body, one time-out for the whole exchange) and three failure
// texts that name the path but never the address, the port or the key. Also the engine's
// HD capture state, which every /capture/hd route answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::screenpipe {

inline constexpr std::chrono::milliseconds LOCAL_API_TIMEOUT{2'000};
// Ending HD capture finalises the last chunk, which takes the engine longer.
inline constexpr std::chrono::milliseconds HD_STOP_TIMEOUT{20'000};

// The engine's HD capture timer. Keys are the engine's own (camelCase), matched exactly.
struct HdState {
  bool active = false;
  std::uint64_t interval_ms = 0;
  std::optional<json::Json> session;
  std::optional<std::uint64_t> elapsed_secs;
  std::optional<std::uint64_t> remaining_secs;
  std::string default_mode;
  std::optional<bool> meeting;

  friend bool operator==(const HdState&, const HdState&) = default;
};

// Refuses a missing required key, a repeated key, or a value of another type; other keys
// are ignored.
Result<HdState> hd_state_from_json(const json::Json& value);
// All seven keys in the engine's order; absent values as null.
json::OrderedJson to_json_value(const HdState& state);

struct LocalApiRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // "/capture/hd"
  std::optional<json::Json> body;
  std::chrono::milliseconds timeout = LOCAL_API_TIMEOUT;
  std::stop_token cancel;
};

// Sends the request to http://127.0.0.1:<port><path> with "Authorization: Bearer <key>"
// and gives the body of a 2xx reply. Fails with the client's creation text,
// "Screenpipe API request to {path} failed: ...", "Screenpipe API {method} {path} failed
// with {status}: {body}" or "Screenpipe API response from {path} was invalid: ...".
Result<std::string> local_api_call(std::uint16_t port, std::string_view key,
                                   const LocalApiRequest& request);

// The reply as one JSON text of the wanted kind, or the "was invalid" failure.
Result<json::Json> local_api_json_reply(std::string_view path, std::string_view body);
Result<HdState> local_api_hd_state_reply(std::string_view path, std::string_view body);

}  // namespace framewell::screenpipe
