// One telemetry upload: the payload posted to the workspace server's telemetry endpoint,
// and the server's per-item answer. A server that refuses a whole request for one bad item
// in it does not hold back the others: the refused request is sent again in parts until
// the refused items stand alone, and everything else goes through.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sync/recording_system_client/client.h"
#include "sync/recording_system_client/upload_ack.h"
#include "sync/telemetry/queue.h"

namespace framewell::sync::telemetry {

inline constexpr std::chrono::seconds TELEMETRY_UPLOAD_TIMEOUT{10};
// One upload sends at most this many requests while it looks for refused items: enough to
// find two bad items among 200 (100 snapshots and 100 events). Past it, what was not sent
// counts the refusal of the request it was part of and is offered again next time, after
// the items refused fewer times.
inline constexpr std::size_t MAX_REQUESTS_PER_UPLOAD = 32;

// What one upload came to: the per-item answer gathered over its requests, and the failure
// that ended it early (no reply, a status other than a refusal, an unreadable reply), whose
// text every item not answered by then carries in `ack.rejected`.
struct TelemetryUploadOutcome {
  TelemetryUploadAck ack;
  std::optional<std::string> error;
};

// POSTs to the client's telemetry address with the API key and the bearer token, 10 s at
// most per request. Failure texts: "Network error uploading telemetry: {}", "AUTH_EXPIRED:
// {}" for 401, "Telemetry upload failed ({status}): {summary}" for another refusal, "Failed
// to parse telemetry response: {}", or the acknowledgement reader's own text.
//
// A request refused whole (400 or 422: something in it is invalid) is split and its parts
// sent in turn: the items refused least so far apart from the others when their counts
// differ (fresh items are the likely good ones), else in halves in queue order; down to
// single items, each of which then counts the refusal on its own.
TelemetryUploadOutcome upload_telemetry(const recording_system_client::WorkspaceSync& client,
                                        const TelemetryUploadPayload& payload,
                                        std::string_view access_token);

}  // namespace framewell::sync::telemetry
