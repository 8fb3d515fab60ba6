/*
 * Builds workspace clients from a checked base address, starts their authenticated requests, and
 * turns replies into short texts for errors and logs. `create` runs the address checks before it
 * makes a client, and the private constructor then derives the fixed endpoint addresses once.
 * Refused replies pass through `summarize_error_body`; `summarize_storage_reply` masks signing
 * values first and hands anything but a recognised XML error on to the same summary. The other
 * helpers look for repeated JSON keys and vet header values.
 */
#include "sync/recording_system_client/client.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/text/json.h"
#include "base/text/json_nesting.h"
#include "base/text/strings.h"
#include "cloud_logs/scope.h"
#include "http/signing_secrets.h"
#include "http/url.h"

namespace framewell::sync::recording_system_client {

namespace {

// Counted in characters, not bytes, and without the ellipsis that marks a cut, so a cut text is
// 301 characters long.
constexpr std::size_t kSummaryMaxChars = 300;
constexpr std::size_t kIdentifierMaxBytes = 256;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Follows the parse and notes a repeated field among the keys of the outermost object. It
// stops where the nesting reaches json::MAX_NESTING: the parse that follows refuses such a
// body anyway, with the reason.
class RepeatedFieldFinder : public nlohmann::json_sax<json::Json> {
 public:
  // `seen_[i]` belongs to `fields_[i]`, so both have the same length. The fields are only viewed:
  // the caller's array must outlive the finder.
  explicit RepeatedFieldFinder(std::span<const std::string_view> fields)
      : fields_(fields), seen_(fields.size(), false) {}
  bool repeated() const { return repeated_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return nesting_.enter(); }
  bool end_object() override {
    nesting_.leave();
    return true;
  }
  bool start_array(std::size_t) override { return nesting_.enter(); }
  bool end_array() override {
    nesting_.leave();
    return true;
  }
  bool key(string_t& name) override {
    // Depth 1 is the outermost object: in {"a":{"a":1}} the inner "a" comes at depth 2 and does
    // not count as a repeat.
    if (nesting_.depth() != 1) return true;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (name != fields_[i]) continue;
      if (seen_[i]) {
        repeated_ = true;
        return false;
      }
      seen_[i] = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::span<const std::string_view> fields_;
  std::vector<bool> seen_;
  json::Nesting nesting_;
  bool repeated_ = false;
};

}  // namespace

// The result of `sax_parse` is dropped: a malformed body still counts as repeating if the second
// key came before the error. With the field "a", the body {"a":1,"a":2 without its closing brace
// gives true, since the parse ends at the second key.
bool repeats_top_level_field(std::string_view body, std::span<const std::string_view> fields) {
  RepeatedFieldFinder finder(fields);
  json::Json::sax_parse(body, &finder);
  return finder.repeated();
}

Result<void> require_https_unless_loopback(std::string_view url) {
  switch (http_client::check_https_unless_loopback(url)) {
    case http_client::AddressCheck::Allowed:
      return {};
    case http_client::AddressCheck::NotHttps:
      return fail("Workspace URL must use HTTPS");
    case http_client::AddressCheck::Unparsable:
      break;
  }
  return fail("Workspace URL is not a valid address");
}

// Members are initialised in the order the class declares them, so `workspace_url_` must stay
// declared ahead of the endpoint addresses: they read the member, as the parameter has been moved
// from by then.
WorkspaceSync::WorkspaceSync(std::string workspace_url, std::string api_key,
                             http_client::Client client)
    : workspace_url_(std::move(workspace_url)),
      sync_url_(workspace_url_ + std::string(kSyncPath)),
      checkpoint_url_(workspace_url_ + std::string(kCheckpointPath)),
      telemetry_url_(workspace_url_ + std::string(kTelemetryPath)),
      api_key_(std::move(api_key)),
      client_(std::move(client)) {}

Result<WorkspaceSync> WorkspaceSync::create(std::string base_url, std::string api_key,
                                            http_client::StallLimits limits) {
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://")) {
    return fail("Workspace URL must use HTTP or HTTPS");
  }
  while (base_url.ends_with('/')) base_url.pop_back();
  // Checked on an endpoint address: that is what requests are sent to.
  if (auto secure = require_https_unless_loopback(base_url + std::string(kSyncPath)); !secure) {
    return fail(std::move(secure.error()));
  }
  auto client = http_client::direct_client(limits);
  if (!client) return fail(std::move(client.error()));
  return WorkspaceSync(std::move(base_url), std::move(api_key), std::move(*client));
}

WorkspaceSync WorkspaceSync::cancelled_by(std::stop_token cancel) const {
  WorkspaceSync copy = *this;
  // Only the copy gets the token; the client this is called on keeps the cancel behaviour it had.
  copy.client_ = client_.with_cancel(std::move(cancel));
  return copy;
}

std::string WorkspaceSync::endpoint_url(std::string_view path) const {
  return workspace_url_ + std::string(path);
}

http_client::Request WorkspaceSync::authenticated_post(std::string url,
                                                       std::string_view access_token) const {
  // Whatever token reaches the network must never reach a log record in clear.
  cloud_logs::remember_secret(access_token);
  http_client::Request request("POST", std::move(url));
  request.with_header("x-api-key", api_key_).with_bearer_auth(access_token);
  return request;
}

Result<http_client::Response> WorkspaceSync::require_success_response(http_client::Response reply,
                                                                      std::string_view context) {
  // Only a refused reply has its text read here. If that read fails, an empty string takes its
  // place and the summary becomes "<empty response>", so the status is still reported.
  if (reply.status >= 200 && reply.status <= 299) return reply;
  std::string summary = summarize_error_body(reply.text().value_or(""));
  if (reply.status == 401) return fail("AUTH_EXPIRED: {}", summary);
  return fail("{} ({}): {}", context, http_client::status_with_reason(reply.status), summary);
}

std::string summarize_error_body(std::string_view body) {
  std::string_view trimmed = strings::trim(body);
  if (trimmed.empty()) return "<empty response>";
  if (trimmed.front() == '<') {
    return "<html response \xE2\x80\x94 the endpoint may not exist on this server>";
  }
  std::string shortened = strings::truncate_chars(trimmed, kSummaryMaxChars);
  // Compares bytes with bytes: they differ only when something was cut, so 300 two-byte characters
  // (600 bytes) get no ellipsis.
  if (shortened.size() < trimmed.size()) shortened += "\xE2\x80\xA6";
  return shortened;
}

namespace {

// The text of the first <name>…</name> element, or nullopt.
std::optional<std::string_view> xml_element_text(std::string_view document, std::string_view name) {
  // The opening tag must match exactly, so an element with attributes is not found. In
  // "<Code>A</Code>" the text starts at 6 and the closing tag at 7, so one byte is returned, as a
  // view into `document`.
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  auto start = document.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = document.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return strings::trim(document.substr(start, end - start));
}

}  // namespace

std::string summarize_storage_reply(std::string_view body) {
  std::string_view trimmed = strings::trim(body);
  // A byte-order mark before the document (some storage front ends write one) must not
  // hide that it is XML.
  if (trimmed.starts_with(kByteOrderMark)) trimmed = strings::trim(trimmed.substr(3));
  auto code = xml_element_text(trimmed, "Code");
  auto message = xml_element_text(trimmed, "Message");
  // Both conditions are needed: text that merely quotes a Code element further on is not an error
  // document, and markup with neither element has nothing to pick out.
  if (!trimmed.starts_with('<') || (!code && !message)) {
    // Whatever the form of the text, what it names as signing the request is hidden before
    // any of it is kept.
    return summarize_error_body(http_client::mask_signing_secrets(trimmed));
  }
  // Each part on its own: joined, "InvalidToken: The provided token…" would read as a
  // token's value.
  const std::string masked_code = http_client::mask_signing_secrets(code.value_or(""));
  const std::string masked_message = http_client::mask_signing_secrets(message.value_or(""));
  std::string summary = code && message ? fmt::format("{}: {}", masked_code, masked_message)
                                        : (code ? masked_code : masked_message);
  std::string shortened = strings::truncate_chars(summary, kSummaryMaxChars);
  if (shortened.size() < summary.size()) shortened += "\xE2\x80\xA6";
  return shortened;
}

std::string response_identifier(const std::vector<http_client::Header>& headers,
                                std::string_view name) {
  // Equal length plus a matching prefix makes the whole name match: "x-request-id-2" begins with
  // "x-request-id" but is longer.
  auto found = std::find_if(headers.begin(), headers.end(), [&](const http_client::Header& h) {
    return h.name.size() == name.size() && strings::starts_with_ignoring_ascii_case(h.name, name);
  });
  if (found == headers.end()) return "unavailable";
  const std::string& value = found->value;
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return "unavailable";
  }
  if (value.size() > kIdentifierMaxBytes) return "unavailable";
  // Narrower than the loop above: a tab or a space passes there and is refused here. An empty
  // value passes every check and is returned as it is, not as "unavailable".
  for (char c : value) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == '/' || c == ':' || c == '=' || c == '_';
    if (!allowed) return "unavailable";
  }
  return value;
}

}  // namespace framewell::sync::recording_system_client
