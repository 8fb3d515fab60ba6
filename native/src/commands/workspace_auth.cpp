/*
 * Exchanges a password or a refresh token for a new set of session tokens. Both commands read
 * their arguments, build a small JSON body and share one helper that checks the address, sends the
 * request and parses the reply. Tokens are registered with the log scope as secrets before they
 * are returned. The parsed record is then written back out as JSON for the page, so other fields
 * in the server's reply do not pass through.
 */
#include "commands/workspace_auth.h"

#include <array>
#include <chrono>
#include <optional>

#include "cloud_logs/scope.h"
#include "commands/arguments.h"
#include "http/client.h"
#include "sync/recording_system_client/client.h"

namespace framewell::commands::workspace_auth {

namespace {

// One text for every malformed reply, so the page cannot tell which field was at fault and no part
// of the reply is quoted.
constexpr std::string_view kDecodeFailure = "error decoding response body";
// The whole exchange, as for the other workspace requests: a server that answers slowly or
// never stops answering must not leave the sign-in screen waiting for ever.
constexpr std::chrono::seconds kTokenRequestTimeout{20};
// The same names that parse_token_response reads. A field added there belongs here too, or a
// repeat of it would go unnoticed, and the array size must grow with it.
constexpr std::array<std::string_view, 5> kFields = {"access_token", "refresh_token", "expires_at",
                                                     "user_id", "email"};

// One POST of the token endpoints; the reply record or the failure text for the page.
Result<SignInResponse> post_for_tokens(const std::string& base_url, const std::string& api_key,
                                       std::string_view path, const json::OrderedJson& body) {
  auto client = http_client::direct_client();
  if (!client) return fail(std::move(client.error()));

  // Joined as given, with no slash added or removed, so the base and the path must fit together.
  // The string that is checked is the one the request then uses.
  std::string address = base_url + std::string(path);
  // The password and the tokens must not cross the network in clear text.
  if (auto secure = sync::recording_system_client::require_https_unless_loopback(address);
      !secure) {
    return fail(std::move(secure.error()));
  }

  http_client::Request request("POST", std::move(address));
  request.with_header("Content-Type", "application/json")
      .with_header("x-api-key", api_key)
      .with_body(json::dump_compact(body))
      .with_timeout(kTokenRequestTimeout);
  auto reply = client->send(request);
  if (!reply) return fail(std::move(reply.error().message));

  // Anything outside 200 to 299 is a failure made of the status and the reply text, such as "401:
  // " followed by the body. If the text can't be read, the status and colon stand alone.
  if (reply->status < 200 || reply->status > 299) {
    return fail("{}: {}", reply->status, reply->text().value_or(""));
  }
  auto bytes = reply->bytes();
  if (!bytes) return fail(std::move(bytes.error()));
  auto tokens = parse_token_response(*bytes);
  // Registered here, before either command sees them, so both are covered by one step. A reply
  // that failed to parse has no tokens to register.
  if (tokens) {
    cloud_logs::remember_secret(tokens->access_token);
    cloud_logs::remember_secret(tokens->refresh_token);
  }
  return tokens;
}

}  // namespace

Result<SignInResponse> parse_token_response(std::string_view body) {
  // Works on the raw text and must precede parsing: a parsed object holds one value per key, so a
  // repeated field could no longer be detected.
  if (sync::recording_system_client::repeats_top_level_field(body, kFields)) {
    return fail(std::string(kDecodeFailure));
  }
  auto document = json::parse(body);
  if (!document || !document->is_object()) return fail(std::string(kDecodeFailure));

  // All five are read before the single test below, which must pass before any of them is
  // dereferenced.
  auto access_token = json::required(*document, "access_token", json::read_string);
  auto refresh_token = json::required(*document, "refresh_token", json::read_string);
  auto expires_at = json::required(*document, "expires_at", json::read_i64);
  auto user_id = json::required(*document, "user_id", json::read_string);
  auto email = json::required(*document, "email", json::read_string);
  if (!access_token || !refresh_token || !expires_at || !user_id || !email) {
    return fail(std::string(kDecodeFailure));
  }
  // The initializers follow the record's field order. Four of them are strings, so swapping two
  // would still compile and mix up the values.
  return SignInResponse{std::move(*access_token), std::move(*refresh_token), *expires_at,
                        std::move(*user_id), std::move(*email)};
}

json::OrderedJson to_json_value(const SignInResponse& response) {
  // Keys appear in the order they are assigned here.
  json::OrderedJson value = json::OrderedJson::object();
  value["access_token"] = response.access_token;
  value["refresh_token"] = response.refresh_token;
  value["expires_at"] = response.expires_at;
  value["user_id"] = response.user_id;
  value["email"] = response.email;
  return value;
}

// Arguments are read one at a time and the first bad one ends the command, so nothing is sent
// until all four are present. The page uses camelCase names such as baseUrl, while the request
// body uses the server's names.
Result<json::OrderedJson> workspace_sign_in(const json::Json& arguments) {
  constexpr std::string_view kCommand = "workspace_sign_in";
  auto base_url = read_string_argument(arguments, "baseUrl", kCommand);
  if (!base_url) return fail(std::move(base_url.error()));
  auto api_key = read_string_argument(arguments, "apiKey", kCommand);
  if (!api_key) return fail(std::move(api_key.error()));
  auto email = read_string_argument(arguments, "email", kCommand);
  if (!email) return fail(std::move(email.error()));
  auto password = read_string_argument(arguments, "password", kCommand);
  if (!password) return fail(std::move(password.error()));

  json::OrderedJson body = json::OrderedJson::object();
  body["email"] = *email;
  body["password"] = *password;
  // The body carries only the email and password; the API key travels in a header.
  auto tokens =
      post_for_tokens(*base_url, *api_key, sync::recording_system_client::kSignInPath, body);
  if (!tokens) return fail(std::move(tokens.error()));
  return to_json_value(*tokens);
}

Result<json::OrderedJson> workspace_refresh_token(const json::Json& arguments) {
  constexpr std::string_view kCommand = "workspace_refresh_token";
  auto base_url = read_string_argument(arguments, "baseUrl", kCommand);
  if (!base_url) return fail(std::move(base_url.error()));
  auto api_key = read_string_argument(arguments, "apiKey", kCommand);
  if (!api_key) return fail(std::move(api_key.error()));
  auto refresh_token = read_string_argument(arguments, "refreshToken", kCommand);
  if (!refresh_token) return fail(std::move(refresh_token.error()));
  // Registered before the request, so the old token is covered even when the exchange fails. The
  // tokens in the reply are registered separately by post_for_tokens.
  cloud_logs::remember_secret(*refresh_token);

  json::OrderedJson body = json::OrderedJson::object();
  body["refresh_token"] = *refresh_token;
  auto tokens =
      post_for_tokens(*base_url, *api_key, sync::recording_system_client::kRefreshPath, body);
  // A failure goes to the page as text, with no retry here.
  if (!tokens) return fail(std::move(tokens.error()));
  return to_json_value(*tokens);
}

}  // namespace framewell::commands::workspace_auth
