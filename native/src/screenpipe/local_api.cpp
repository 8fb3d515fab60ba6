#include "screenpipe/local_api.h"

#include <fmt/format.h>

#include "http/client.h"

namespace framewell::screenpipe {

namespace {

std::string invalid_reply(std::string_view path, std::string_view why) {
  return fmt::format("Screenpipe API response from {} was invalid: {}", path, why);
}

template <typename T>
Result<std::optional<T>> optional_field(const json::Json& object, std::string_view name,
                                        json::FieldReader<T> reader) {
  return json::optional<T>(object, name, reader);
}

// Accepts a value of any kind, so the session is carried along without its shape being checked.
Result<json::Json> read_any(const json::Json& value) {
  return value;
}

// The client names the host and port it could not reach ("Failed to connect to 127.0.0.1
// port 3030 ..."); our texts name only the path.
std::string without_endpoint(std::string message, std::uint16_t port) {
  const std::string endpoint = fmt::format("127.0.0.1 port {}", port);
  for (auto at = message.find(endpoint); at != std::string::npos; at = message.find(endpoint)) {
    message.replace(at, endpoint.size(), "the engine");
  }
  return message;
}

}  // namespace

Result<HdState> hd_state_from_json(const json::Json& value) {
  // The first field that fails decides the error text, and the partly filled state is dropped: a
  // caller gets a complete state or none.
  HdState state;
  auto active = json::required<bool>(value, "active", json::read_bool);
  if (!active) return fail(std::move(active.error()));
  state.active = *active;
  auto interval = json::required<std::uint64_t>(value, "intervalMs", json::read_u64);
  if (!interval) return fail(std::move(interval.error()));
  state.interval_ms = *interval;
  auto session = optional_field<json::Json>(value, "session", read_any);
  if (!session) return fail(std::move(session.error()));
  state.session = std::move(*session);
  auto elapsed = optional_field<std::uint64_t>(value, "elapsedSecs", json::read_u64);
  if (!elapsed) return fail(std::move(elapsed.error()));
  state.elapsed_secs = *elapsed;
  auto remaining = optional_field<std::uint64_t>(value, "remainingSecs", json::read_u64);
  if (!remaining) return fail(std::move(remaining.error()));
  state.remaining_secs = *remaining;
  auto mode = json::required<std::string>(value, "defaultMode", json::read_string);
  if (!mode) return fail(std::move(mode.error()));
  state.default_mode = std::move(*mode);
  auto meeting = optional_field<bool>(value, "meeting", json::read_bool);
  if (!meeting) return fail(std::move(meeting.error()));
  state.meeting = *meeting;
  return state;
}

json::OrderedJson to_json_value(const HdState& state) {
  // An ordered object keeps insertion order, so the order of the assignments below is the order of
  // the keys in the output.
  json::OrderedJson object = json::OrderedJson::object();
  object["active"] = state.active;
  object["intervalMs"] = state.interval_ms;
  // The engine's value as read; a generic value writes its keys sorted.
  object["session"] = state.session ? json::OrderedJson::parse(json::dump_compact(*state.session))
                                    : json::OrderedJson(nullptr);
  object["elapsedSecs"] = json::value_or_null(state.elapsed_secs);
  object["remainingSecs"] = json::value_or_null(state.remaining_secs);
  object["defaultMode"] = state.default_mode;
  object["meeting"] = json::value_or_null(state.meeting);
  return object;
}

Result<std::string> local_api_call(std::uint16_t port, std::string_view key,
                                   const LocalApiRequest& request) {
  auto client = http_client::direct_client();
  if (!client) return fail(std::move(client.error()));

  http_client::Request http(request.method,
                            fmt::format("http://127.0.0.1:{}{}", port, request.path));
  http.with_bearer_auth(key).with_timeout(request.timeout).with_cancel(request.cancel);
  // The content type goes out only together with a body; a plain GET carries neither.
  if (request.body) {
    http.with_header("Content-Type", "application/json")
        .with_body(json::dump_compact(*request.body));
  }

  auto reply = client->send(http);
  // No reply at all: only this text comes from the client and can hold the endpoint, so it is
  // cleaned before it is passed on.
  if (!reply) {
    return fail("Screenpipe API request to {} failed: {}", request.path,
                without_endpoint(reply.error().message, port));
  }
  // A 3xx status that gets this far fails too. If the error body cannot be read, that second
  // failure is not reported and the text simply ends after the colon.
  if (reply->status < 200 || reply->status > 299) {
    auto text = reply->text();
    return fail("Screenpipe API {} {} failed with {}: {}", request.method, request.path,
                http_client::status_with_reason(reply->status), text ? *text : std::string());
  }
  auto body = reply->bytes();
  if (!body) return fail(invalid_reply(request.path, body.error()));
  return std::move(*body);
}

Result<json::Json> local_api_json_reply(std::string_view path, std::string_view body) {
  auto value = json::parse(body);
  if (!value) return fail(invalid_reply(path, value.error()));
  return value;
}

Result<HdState> local_api_hd_state_reply(std::string_view path, std::string_view body) {
  // A repeated key has to be refused here: a state with "active" given twice must come back as
  // "was invalid", while json::parse accepts the repeat and keeps the last value.
  auto value = json::parse_strict(body);
  if (!value) return fail(invalid_reply(path, value.error()));
  auto state = hd_state_from_json(*value);
  // A wrong field gets the same prefix as broken JSON, so callers see one kind of failure for any
  // unusable 2xx body.
  if (!state) return fail(invalid_reply(path, state.error()));
  return state;
}

}  // namespace framewell::screenpipe
