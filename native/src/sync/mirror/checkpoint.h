// Input-event checkpoints: how the capture engine's `ui_events` rows reach the workspace
// server. One checkpoint step reads the pending input events, packs a leading run of one
// recording session into a request of at most MIRROR_REQUEST_BYTE_CAP bytes, posts it to the
// checkpoint endpoint and commits locally only the events the server says it has stored.
//
// Committing goes through the verdict application of table mirroring, as if the server had
// confirmed a mirror batch of `ui_events`, so checkpoints and mirroring share one cursor,
// one failed-row list and one synced-row count for that table. A server without the
// checkpoint endpoint switches input events to table mirroring for the rest of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "sync/mirror/rows.h"
#include "sync/recording_system_client/client.h"
#include "sync/types/types.h"

namespace framewell::sync {
class SyncEngine;
}

namespace framewell::sync::checkpoint {

inline constexpr std::chrono::seconds CHECKPOINT_REQUEST_TIMEOUT{15};
// Asks the server to answer as soon as the events are queued; its reply then says which
// of them are already in its database.
inline constexpr std::string_view CHECKPOINT_ACK_HEADER = "x-recorder-checkpoint-ack";
inline constexpr std::string_view CHECKPOINT_ACK_VALUE = "async";

// The device block of a checkpoint (and of session manifests): the sync device without its
// user, absent texts as empty ones.
struct CheckpointDevice {
  std::string device_name;
  std::string machine_id;
  std::string os_name;
  std::string os_version;

  friend bool operator==(const CheckpointDevice&, const CheckpointDevice&) = default;
};

CheckpointDevice checkpoint_device(const types::SupabaseDevice& device);
json::OrderedJson to_json(const CheckpointDevice& device);

struct CheckpointRequest {
  CheckpointDevice device;
  // The payloads of the input events, as fetched; the planner appends to it.
  std::vector<json::Json> ui_events;
};

// The compact JSON that is posted: {"device":…,"ui_events":[…]}.
Result<std::string> checkpoint_request_json(const CheckpointRequest& request);
// Its length, or "Failed to size recorder checkpoint payload: {}".
Result<std::size_t> checkpoint_request_json_bytes(const CheckpointRequest& request);

// Forms of a plan; those with rows hold one `ui_events` batch of every planned row, empty
// clicks included.
struct CheckpointNothingToSend {};
struct CheckpointReadyToSend {
  mirror::MirrorPendingBatch batch;
  std::size_t body_bytes = 0;  // the length of the request as planned
};
struct CheckpointClicksOnly {
  mirror::MirrorPendingBatch batch;
};
struct CheckpointOversized {
  mirror::MirrorPendingBatch batch;  // the one event that does not fit even alone
  std::size_t bytes = 0;
};
using CheckpointPlan = std::variant<CheckpointNothingToSend, CheckpointReadyToSend,
                                    CheckpointClicksOnly, CheckpointOversized>;

// Appends to `request.ui_events` the leading fetched `ui_events` rows that belong to the
// first row's recording session, at most MIRROR_CHECKPOINT_ROW_LIMIT rows looked at, while
// the request stays within MIRROR_REQUEST_BYTE_CAP. Empty clicks are planned but not put in
// the request. Always a prefix of the fetched rows; each event is serialised once and the
// length kept by adding.
Result<CheckpointPlan> plan_checkpoint_ui_events(CheckpointRequest& request,
                                                 std::span<const mirror::MirrorTableBatch> tables);

// The body of an accepted (202) checkpoint reply.
struct CheckpointResponse {
  bool accepted = false;
  std::string message_id;
  std::optional<bool> persisted;  // absent and null alike
  std::vector<std::int64_t> committed_local_ids;

  friend bool operator==(const CheckpointResponse&, const CheckpointResponse&) = default;
};

// Strict of types and of repeated known keys; other keys are ignored.
Result<CheckpointResponse> read_checkpoint_response(std::string_view body);

// What the server said about a submitted checkpoint.
struct CheckpointPersisted {
  std::string message_id;
};
struct CheckpointPending {
  std::string message_id;
  std::vector<std::int64_t> committed_local_ids;
};
struct CheckpointEndpointMissing {};
using CheckpointSubmission =
    std::variant<CheckpointPersisted, CheckpointPending, CheckpointEndpointMissing>;

// Turns an accepted reply into a submission, or the failure text the reply deserves.
Result<CheckpointSubmission> evaluate_checkpoint_response(const CheckpointResponse& response);

// Posts the request (15 s time-out, ack header "async"). Only 202 is acceptance; 404 and
// 405 mean the endpoint is missing; 401 gives "AUTH_EXPIRED: …".
Result<CheckpointSubmission> submit_checkpoint(const recording_system_client::WorkspaceSync& client,
                                               std::string_view access_token,
                                               const CheckpointRequest& request);

// The planned rows the server has stored, given the ids of a pending reply: the leading
// rows that are empty clicks or whose local id is among the ids. The first row that is
// neither ends it; later rows stay pending even when their ids are listed.
mirror::MirrorPendingBatch committed_checkpoint_prefix(const mirror::MirrorPendingBatch& planned,
                                                       std::span<const std::int64_t> committed_ids);

enum class CheckpointProgress {
  Committed,  // events were committed; another step may find more
  Done,       // nothing more for this pass
  ViaMirror,  // input events travel through table mirroring
};

// Commits `batch` locally as accepted by the server (`accepted` counting its rows without
// the empty clicks) and saves the state. `machine_id` is the namespace the events were
// sent under; if the state was rotated meanwhile nothing is committed.
Result<void> apply_checkpoint_commit(SyncEngine& engine, const mirror::MirrorPendingBatch& batch,
                                     std::uint64_t accepted, std::string_view machine_id);

// One checkpoint step. Call under the engine's run lock.
Result<CheckpointProgress> try_sync_ui_checkpoint(
    SyncEngine& engine, const recording_system_client::WorkspaceSync& client,
    std::string_view access_token, std::string_view user_id, std::string_view machine_id);

}  // namespace framewell::sync::checkpoint
