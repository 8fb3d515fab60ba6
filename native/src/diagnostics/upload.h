// The upload half of the diagnostics command: ask the workspace server for a signed
// storage address for the finished archive, then PUT the archive there while progress
// goes to the page as "diagnostics-upload-progress". The upload ends when no progress is
// reported for a whole idle limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "platform/events.h"
#include "sync/recording_system_client/client.h"
#include "sync/types/media_records.h"

namespace framewell::diagnostics {

inline constexpr std::string_view kProgressEvent = "diagnostics-upload-progress";
inline constexpr std::chrono::seconds kUploadIdleLimit{60};
inline constexpr std::chrono::seconds kUploadUrlLimit{30};

// Turns byte counts into page events, one per change of the whole percent (at most 101 per
// upload). Callable from any thread.
class UploadProgressReporter {
 public:
  explicit UploadProgressReporter(std::shared_ptr<platform::EventSink> events)
      : events_(std::move(events)) {}
  void operator()(std::uint64_t uploaded, std::uint64_t total);

 private:
  std::shared_ptr<platform::EventSink> events_;
  std::atomic<std::uint64_t> last_percent_{std::numeric_limits<std::uint64_t>::max()};
};

// POSTs the request to "/api/framewell/diagnostics/upload-url" (bearer only with a token).
Result<sync::types::RecordingUploadUrlResponse> request_diagnostics_upload_url(
    const sync::recording_system_client::WorkspaceSync& client,
    const sync::types::DiagnosticsUploadUrlRequest& request,
    const std::optional<std::string>& access_token, std::stop_token cancel = {});

// Runs the phases "upload URL request" (30 s) and "archive upload" (failing after
// `idle_limit` without progress); returns the reply's object key.
Result<std::string> upload_diagnostics_bundle(
    const sync::recording_system_client::WorkspaceSync& client,
    const sync::types::DiagnosticsUploadUrlRequest& request, const std::filesystem::path& archive,
    const std::optional<std::string>& access_token,
    std::shared_ptr<UploadProgressReporter> reporter,
    std::chrono::steady_clock::duration idle_limit = kUploadIdleLimit);

}  // namespace framewell::diagnostics
