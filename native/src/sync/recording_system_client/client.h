// The workspace-server client: one `WorkspaceSync` built from the server's base address and
// API key, copied to every sender. It knows every endpoint address, starts authenticated
// requests, turns refused replies into the failure texts the rest of the agent recognises
// ("AUTH_EXPIRED: …" for an expired session), sends ingest batches and puts files to signed
// storage addresses.
//
// A `WorkspaceSync` never changes after it is built; copies share one HTTP client and its
// connections and may be used from any thread at once. It has no notion of a signed-in user:
// each request that needs the access token takes it as an argument.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/client.h"

namespace framewell::sync::recording_system_client {

inline constexpr std::string_view kLogTarget = "framewell_poc_lib::sync::recording_system_client";

// The workspace-server endpoints, appended to the base address.
inline constexpr std::string_view kSignInPath = "/api/framewell/auth/signin";
inline constexpr std::string_view kRefreshPath = "/api/framewell/auth/refresh";
inline constexpr std::string_view kSyncPath = "/api/framewell/sync";
inline constexpr std::string_view kCheckpointPath = "/api/framewell/checkpoint-v2";
inline constexpr std::string_view kSessionsPath = "/api/framewell/sessions";
inline constexpr std::string_view kTelemetryPath = "/api/framewell/telemetry";
inline constexpr std::string_view kLogsPath = "/api/framewell/logs";
inline constexpr std::string_view kRecordingUploadUrlPath = "/api/framewell/recordings/upload-url";
inline constexpr std::string_view kRecordingCompletePath = "/api/framewell/recordings/complete";
inline constexpr std::string_view kDiagnosticsUploadUrlPath =
    "/api/framewell/diagnostics/upload-url";
// Followed by the action: bootstrap, shift, tasks, report or schedules.
inline constexpr std::string_view kWorkspaceActionPathPrefix = "/api/framewell/workspace/";

struct SyncBatchPayload;
struct SyncBatchResponse;

// Called with (bytes read from the file so far, file length) after every read of a signed
// upload, just before those bytes are handed to the connection. Any thread.
using UploadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

class WorkspaceSync {
 public:
  // Fails with "Workspace URL must use HTTP or HTTPS" unless `base_url` begins with
  // "http://" or "https://" exactly, and with "Workspace URL must use HTTPS" for "http://" to
  // a host that is not loopback (credentials must not travel in clear text). Every trailing
  // "/" is removed; nothing else of the address is changed. Requests keep to `limits`.
  static Result<WorkspaceSync> create(std::string base_url, std::string api_key,
                                      http_client::StallLimits limits = {});

  const std::string& workspace_url() const { return workspace_url_; }
  const std::string& sync_url() const { return sync_url_; }
  const std::string& checkpoint_url() const { return checkpoint_url_; }
  const std::string& telemetry_url() const { return telemetry_url_; }
  const std::string& api_key() const { return api_key_; }
  const http_client::Client& client() const { return client_; }

  // A copy whose every request (ingest, checkpoints, manifests, uploads) fails with
  // "request cancelled" once `cancel` is requested, the one in flight included.
  WorkspaceSync cancelled_by(std::stop_token cancel) const;

  // `workspace_url` followed by an endpoint path.
  std::string endpoint_url(std::string_view path) const;

  // A POST to `url` carrying x-api-key and the bearer token; the caller adds the rest.
  http_client::Request authenticated_post(std::string url, std::string_view access_token) const;

  // The reply itself for 2xx (its body unread); "AUTH_EXPIRED: {summary}" for 401; otherwise
  // "{context} ({status} {reason}): {summary}".
  static Result<http_client::Response> require_success_response(http_client::Response reply,
                                                                std::string_view context);

  // Sends one ingest batch to `sync_url` and reads the server's confirmation.
  Result<SyncBatchResponse> sync_batch(std::string_view access_token,
                                       const SyncBatchPayload& payload) const;

  // The handed-out headers a signed upload sends: those the address's
  // "x-amz-signedheaders" query parameter names (every header outside "x-amz-" always), or
  // without that parameter all but the checksum headers. Names and values are the map's own.
  static std::vector<std::pair<std::string_view, std::string_view>> signed_upload_headers(
      std::string_view upload_url, const std::map<std::string, std::string>& upload_headers);

  // Streams a file to a signed storage address with one PUT. Failures name `kind` (such as
  // "Recording"); a refused or expired address gives a text beginning
  // "SIGNED_UPLOAD_EXPIRED". `cancel` cuts the request off in flight. The handed-out
  // address must pass the https-unless-loopback check, or nothing is opened or sent:
  // "{kind} upload address must use HTTPS" or "{kind} upload address is not a valid address".
  Result<void> upload_file_to_signed_url_reporting(
      std::string_view upload_url, const std::filesystem::path& path,
      std::optional<std::string_view> content_type, std::string_view kind,
      const std::map<std::string, std::string>& upload_headers,
      std::optional<UploadProgress> progress, std::stop_token cancel = {}) const;
  Result<void> upload_file_to_signed_url(
      std::string_view upload_url, const std::filesystem::path& path,
      std::optional<std::string_view> content_type, std::string_view kind,
      const std::map<std::string, std::string>& upload_headers) const;

 private:
  WorkspaceSync(std::string workspace_url, std::string api_key, http_client::Client client);

  std::string workspace_url_;
  std::string sync_url_;
  std::string checkpoint_url_;
  std::string telemetry_url_;
  std::string api_key_;
  http_client::Client client_;
};

// The address check of http_client for the workspace address: "Workspace URL must use
// HTTPS" for another scheme or "http://" to a host that is not loopback, "Workspace URL is
// not a valid address" for one that does not parse.
Result<void> require_https_unless_loopback(std::string_view url);

// The short form of an error body for failure texts: trimmed, "<empty response>" when
// nothing is left, a fixed text instead of markup, at most 300 characters plus "…".
std::string summarize_error_body(std::string_view body);

// The short form of a storage server's refusal: for an XML error document (a byte-order
// mark before it is skipped) only its Code and Message elements ("Code: Message"),
// otherwise as summarize_error_body; at most 300 characters, with every value named as
// signing the request masked whatever its form (http_client::mask_signing_secrets; the
// signed upload masks the values it sent before, http_client::SigningSecrets).
// Storage replies echo the request's signature, credential and security token, and the
// text is logged and kept in state files that reach the page and the diagnostics bundle.
std::string summarize_storage_reply(std::string_view body);

// True when one of `fields` is given twice among the top-level keys of the JSON object in
// `body`. Record readers refuse such replies; repeats of keys they ignore do not matter.
bool repeats_top_level_field(std::string_view body, std::span<const std::string_view> fields);

// A reply header's value made safe for a log line: "unavailable" when absent or holding
// anything but letters, digits and "-./:=_" (or longer than 256 bytes); the first value only.
std::string response_identifier(const std::vector<http_client::Header>& headers,
                                std::string_view name);

}  // namespace framewell::sync::recording_system_client
