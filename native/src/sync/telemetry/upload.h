// One telemetry upload: the payload posted to the workspace server's telemetry endpoint,
// and the server's per-item answer. A server that refuses a whole request for a bad item in
// it does not hold back the others: the refused request is sent again in parts until the
// refused items stand alone, and everything else goes through. A server that refuses every
// request, whatever it holds, gets one request per upload until it takes one again.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sync/recording_system_client/client.h"
#include "sync/recording_system_client/upload_ack.h"
#include "sync/telemetry/queue.h"

namespace framewell::sync::telemetry {

inline constexpr std::chrono::seconds TELEMETRY_UPLOAD_TIMEOUT{10};
// One upload sends at most this many requests: the whole payload and 15 more while it looks
// for refused items. What it does not reach keeps its counts and waits for the next upload,
// which starts from what this one learned.
inline constexpr std::size_t MAX_REQUESTS_PER_UPLOAD = 16;
// While no request of an upload has been taken, this many items refused alone, the freshest
// tried first, tell a server refusing everything from bad items: the upload backs off.
inline constexpr std::size_t REFUSED_PROBES_BEFORE_BACKING_OFF = 2;

// What one upload came to: the per-item answer gathered over its requests, the items
// refused alone (to be counted once the answer is applied), what the search learned, and the
// failure that ended it early (no reply, a status other than a refusal, an unreadable
// reply), whose text the items of the failed request carry in `ack.rejected`.
struct TelemetryUploadOutcome {
  TelemetryUploadAck ack;
  std::unordered_set<std::string> refused_alone;
  RefusalSearch search;
  std::optional<std::string> error;
};

// POSTs to the client's telemetry address with the API key and the bearer token, 10 s at
// most per request. Failure texts: "Network error uploading telemetry: {}", "AUTH_EXPIRED:
// {}" for 401, "Telemetry upload failed ({status}): {summary}" for another refusal, "Failed
// to parse telemetry response: {}", or the acknowledgement reader's own text.
//
// The first request holds the items never refused alone; with none, those refused alone
// before (`refused_alone` above 0), which otherwise are sent last, each on its own, once
// the server took a request. When the first request is refused whole (400, 413 or 422:
// something in it is invalid or too large), the newest items left out of it (the payload's
// `newest_*_beside`) are tried first, whole and then in halves, and the first request's
// items are cut into parts of `learned.part_size` items (halves at first), a refused part
// halved until one refused item stands alone, the part size halving after a refused part
// and doubling after a taken one. No item is sent alone twice in one upload.
//
// Refusals alone count only in an upload the server took a request in. While none has
// been taken, single items, the likeliest to be taken first (never refused alone, newest
// left out, fewest retries, newest), are tried; when REFUSED_PROBES_BEFORE_BACKING_OFF of
// them are refused too, the refusal is not about items: nothing more is sent, nothing
// counts against the items, and the outcome says so in `search.backed_off`, with which the
// next upload sends a single item first. A good item queued behind any number of refused
// ones is so taken at the first upload after it was queued when fewer than
// UPLOAD_NEWEST_BESIDE items were queued after it, and within two uploads when fewer than
// twice as many were (newer refused items tried first can each cost one more).
TelemetryUploadOutcome upload_telemetry(const recording_system_client::WorkspaceSync& client,
                                        const TelemetryUploadPayload& payload,
                                        std::string_view access_token,
                                        const RefusalSearch& learned = {});

}  // namespace framewell::sync::telemetry
