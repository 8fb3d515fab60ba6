// Sign-in and token refresh for the page: thin proxies to the workspace server. The page
// passes its own server address and API key with every call; each call makes one POST with a
// client of its own and hands the server's token record back. Nothing is kept: the page
// stores the session and later hands the access token over with set_sync_auth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::commands::workspace_auth {

struct SignInResponse {
  std::string access_token;
  std::string refresh_token;
  // Passed through to the page, never interpreted here.
  std::int64_t expires_at = 0;
  std::string user_id;
  std::string email;

  bool operator==(const SignInResponse&) const = default;
};

// The refresh reply has the same five fields.
using RefreshResponse = SignInResponse;

// Reads a reply body strictly: one JSON object with all five keys, each of its type (null
// refused, `expires_at` a signed 64-bit integer), none of them given twice; other keys are
// ignored. Fails with "error decoding response body".
Result<SignInResponse> parse_token_response(std::string_view body);

// The record for the page: the five keys in field order.
json::OrderedJson to_json_value(const SignInResponse& response);

// Arguments: {"baseUrl", "apiKey", "email", "password"}, all texts.
Result<json::OrderedJson> workspace_sign_in(const json::Json& arguments);
// Arguments: {"baseUrl", "apiKey", "refreshToken"}, all texts.
Result<json::OrderedJson> workspace_refresh_token(const json::Json& arguments);

}  // namespace framewell::commands::workspace_auth
