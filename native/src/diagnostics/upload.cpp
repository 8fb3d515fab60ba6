/*
 * Sends a finished diagnostics archive in two phases: it asks the server for an upload URL, then
 * uploads the file there and returns the object key from the first answer. The first phase has a
 * fixed deadline, while the second ends only after a period without progress, so a slow upload
 * that keeps moving is not cut off. Each progress report bumps the signal that the idle watch
 * waits on, then goes to the reporter.
 */
#include "diagnostics/upload.h"

#include <algorithm>
#include <utility>

#include "diagnostics/phases.h"

namespace framewell::diagnostics {

using sync::recording_system_client::WorkspaceSync;
using sync::types::DiagnosticsUploadUrlRequest;
using sync::types::RecordingUploadUrlResponse;

void UploadProgressReporter::operator()(std::uint64_t uploaded, std::uint64_t total) {
  // Rounds down, so 999 of 1000 bytes is 99; an empty upload counts as 100, which avoids a
  // division by zero.
  const std::uint64_t percent = total == 0 ? 100 : uploaded * 100 / total;
  // Stores and compares in one atomic step, so an event goes out only when the whole percentage
  // changes: 504 and 509 of 1000 bytes are both 50.
  if (last_percent_.exchange(percent) == percent) return;
  json::Json payload = json::Json::object();
  payload["uploaded_bytes"] = uploaded;
  payload["total_bytes"] = total;
  if (events_) events_->emit(kProgressEvent, payload);
}

Result<RecordingUploadUrlResponse> request_diagnostics_upload_url(
    const WorkspaceSync& client, const DiagnosticsUploadUrlRequest& request,
    const std::optional<std::string>& access_token, std::stop_token cancel) {
  http_client::Request post(
      "POST", client.endpoint_url(sync::recording_system_client::kDiagnosticsUploadUrlPath));
  post.with_header("x-api-key", client.api_key());
  if (access_token) post.with_bearer_auth(*access_token);
  post.with_header("Content-Type", "application/json")
      .with_body(json::dump_compact(sync::types::to_json_value(request)))
      .with_cancel(std::move(cancel));
  auto reply = client.client().send(post);
  if (!reply) return fail("Failed to request diagnostics upload URL: {}", reply.error().message);
  auto accepted = WorkspaceSync::require_success_response(std::move(*reply),
                                                          "Diagnostics upload URL request failed");
  if (!accepted) return fail(std::move(accepted.error()));
  auto body = accepted->bytes();
  if (!body) return fail("Failed to parse diagnostics upload URL: {}", body.error());
  auto response = sync::types::parse_recording_upload_url_response(*body);
  if (!response) return fail("Failed to parse diagnostics upload URL: {}", response.error());
  // The request itself succeeded, but the upload phase cannot go ahead with such a reply, so it
  // becomes a failure here.
  if (response->local)
    return fail(
        "Diagnostics upload is unavailable while the server uses the filesystem media driver");
  return response;
}

Result<std::string> upload_diagnostics_bundle(const WorkspaceSync& client,
                                              const DiagnosticsUploadUrlRequest& request,
                                              const std::filesystem::path& archive,
                                              const std::optional<std::string>& access_token,
                                              std::shared_ptr<UploadProgressReporter> reporter,
                                              std::chrono::steady_clock::duration idle_limit) {
  // The smaller limit wins, so a short idle limit shortens the URL request as well.
  const auto url_limit = std::min<std::chrono::steady_clock::duration>(idle_limit, kUploadUrlLimit);
  auto target = run_phase<RecordingUploadUrlResponse>(
      request.bundle_id, "upload URL request",
      [client, request, access_token](std::stop_token stop) {
        return request_diagnostics_upload_url(client, request, access_token, std::move(stop));
      },
      deadline_limit(std::chrono::steady_clock::now() + url_limit));
  if (!target) return fail(std::move(target.error()));

  // Shared by the progress callback and the idle watch, because the upload may still report after
  // the watch has given up.
  auto signal = std::make_shared<ProgressSignal>();
  sync::recording_system_client::UploadProgress progress =
      [signal, reporter](std::uint64_t uploaded, std::uint64_t total) {
        // Bumped ahead of the reporter's percentage filter, so bytes that do not change the
        // percentage still count as progress.
        signal->bump();
        if (reporter) (*reporter)(uploaded, total);
      };
  auto uploaded = run_phase<bool>(
      request.bundle_id, "archive upload",
      [client, upload_url = target->upload_url, upload_headers = target->upload_headers, archive,
       progress](std::stop_token stop) -> Result<bool> {
        auto put = client.upload_file_to_signed_url_reporting(
            upload_url, archive, "application/zip", "Diagnostics", upload_headers, progress,
            std::move(stop));
        if (!put) return fail(std::move(put.error()));
        return true;
      },
      [signal, idle_limit](std::stop_token stop) {
        // The first period starts with the phase, so an upload that never reports anything is
        // ended too.
        return signal->wait_for_idle(idle_limit, stop);
      });
  if (!uploaded) return fail(std::move(uploaded.error()));
  return std::move(target->object_key);
}

}  // namespace framewell::diagnostics
