// Log delivery: every cycle the delivery task takes batches from the queue thread, posts
// them to the workspace server and has the accepted events acknowledged. Nothing is sent
// before `configure` has named an upload target and a user is signed in.
//
// Acknowledgement is all or nothing: a batch counts as delivered only when the server
// accepted every one of its events; otherwise nothing is marked and the same events come
// back in the next batch. After a failed cycle the pause doubles, from 30 s up to 300 s.
#pragma once

#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "base/time/clock.h"
#include "cloud_logs/cloud_logs.h"
#include "sync/recording_system_client/auth.h"
#include "sync/recording_system_client/client.h"
#include "threads/loop.h"

namespace framewell::cloud_logs {

inline constexpr std::string_view kDeliveryLogTarget = "recorder_log_delivery";
inline constexpr std::string_view kDeliveryThreadName = "recorder-log-delivery";
inline constexpr std::chrono::seconds kDeliveryPause{30};
inline constexpr std::chrono::seconds kLongestDeliveryPause{300};
inline constexpr int kUploadsPerCycle = 10;
inline constexpr std::chrono::seconds kLogUploadTimeout{20};

// The server's accepted ids: {"accepted_ids": [...]} (other keys ignored), or an array
// whose only element is that list. Anything else fails.
Result<std::vector<std::string>> parse_log_acknowledgement(std::string_view body);

// POSTs one batch body to "{workspace}/api/framewell/logs" and returns the accepted ids.
// Fails with "Log request failed: {}", "Log upload HTTP {status} {reason}" or "Invalid log
// acknowledgement".
Result<std::vector<std::string>> upload_logs(
    const sync::recording_system_client::WorkspaceSync& client, const json::Json& batch,
    std::string_view access_token, std::stop_token cancel = {});

// The next batch body for this user and server from the queue thread; "Log queue
// unavailable" when the queue thread is gone.
Result<json::Json> request_batch(CloudLogs& logs, std::string_view owner, std::string_view endpoint,
                                 std::stop_token stop = {});

// One upload: true when a batch was delivered and acknowledged (try another), false when
// there was nothing to send.
Result<bool> upload_batch(CloudLogs& logs,
                          const sync::recording_system_client::WorkspaceSync& client,
                          const sync::auth::AuthTokens& tokens, std::stop_token stop = {});

enum class CycleOutcome {
  // No upload target yet: the pause stays as it was.
  NoTarget,
  Delivered,
  // An upload failed; logged as "Cloud logs pending: {}".
  Failed,
};

// One delivery cycle: up to 10 uploads while a user is signed in, ending at the first
// empty batch or failure.
CycleOutcome run_delivery_cycle(CloudLogs& logs, std::stop_token stop);

// The pause after a cycle: 30 s after a good one, twice the last pause (at most 300 s)
// after a failed one, unchanged while there is no target.
std::chrono::seconds next_delivery_pause(std::chrono::seconds last, CycleOutcome outcome);

// Starts the delivery task on its own thread: the first cycle 30 s after the start, then
// as paced above, until the returned loop is stopped (which also cancels a request in
// flight).
threads::Loop start_delivery(std::shared_ptr<CloudLogs> logs, base::Clock& clock);

}  // namespace framewell::cloud_logs
