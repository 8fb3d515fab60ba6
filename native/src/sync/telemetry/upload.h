// One telemetry upload: the payload posted to the workspace server's telemetry endpoint,
// and the server's per-item answer. A server that refuses a whole request for a bad item in
// it does not hold back the others: refused requests are sent again in parts until the
// refused items stand alone, and everything else goes through. What the search learns about
// each item stays with the item in the queue (`suspected`, `refused_alone`), so the next
// upload goes on from there instead of sending the same refused request again. A server
// that refuses every request, whatever it holds, gets one request per upload until it takes
// one again.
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
// One upload sends at most this many requests. What it does not reach keeps what was
// learned about it and waits for the next upload.
inline constexpr std::size_t MAX_REQUESTS_PER_UPLOAD = 32;
// An upload in which this many requests were refused and none taken stops there: the server
// may refuse every request, whatever it holds (a schema change, a proxy). The uploads after
// it send a single item each until one is taken.
inline constexpr std::size_t REFUSED_REQUESTS_BEFORE_BACKING_OFF = MAX_REQUESTS_PER_UPLOAD / 2;
// Of the requests of an upload, up to this share (one in three) is kept for the items
// refused alone before, each sent alone once more, so items the server never takes leave
// (MAX_REFUSALS_ALONE) while new ones keep coming.
inline constexpr std::size_t CONFIRMING_SHARE_DIVISOR = 3;

// What one upload came to: the per-item answer gathered over its requests, the items
// refused alone and the items refused among others (to be counted once the answer is
// applied: TelemetryQueue::count_refusals_alone and count_suspicions), what the search
// learned about the server, and the failure that ended it early (no reply, a status other
// than a refusal, an unreadable reply), whose text the items of the failed request carry in
// `ack.rejected`.
struct TelemetryUploadOutcome {
  TelemetryUploadAck ack;
  std::unordered_set<std::string> refused_alone;
  std::unordered_set<std::string> suspected;
  std::unordered_set<std::string> refused_alone_uncounted;
  RefusalSearch search;
  std::optional<std::string> error;
};

// POSTs to the client's telemetry address with the API key and the bearer token, 10 s at
// most per request. Failure texts: "Network error uploading telemetry: {}", "AUTH_EXPIRED:
// {}" for 401, "Telemetry upload failed ({status}): {summary}" for another refusal, "Failed
// to parse telemetry response: {}", or the acknowledgement reader's own text.
//
// The order of the requests:
// 1. The payload's first request: items no refused request held yet ("clean"), at most
//    100 of each kind.
// 2. When it was refused, its parts (after the items of 3): a refused part is cut in halves,
//    the newer half sent first (items that stayed longer are the likelier to be refused), and a
//    refused half is cut again once its other half had its turn, until every refused item in it
//    stood alone. When the server refused a part as invalid (400, 422) and took one half, the other
//    half is known to be refused and is cut without being sent whole. No item is sent alone twice
//    in one upload.
// 3. Only when the first request was refused, the clean items that did not fit, 100 of each
//    kind a request, the newest request first, ahead of the first request's parts (so a long
//    run of refused items at the head of the queue holds back nothing behind it), cut the
//    same way. When the first request is taken they wait for the next upload.
// 4. The suspected items (held by a refused request before, never refused alone that
//    counted), suspected least first, the oldest among equals, in parts of
//    `search.part_size` items (4 at first; halving after a refused part, doubling after a
//    taken one), cut the same way. Each refused part raises its items' count, so items the
//    server keeps refusing step behind the others instead of taking every request.
// 5. The items refused alone before, each alone, the one refused most often first: up to
//    MAX_REQUESTS_PER_UPLOAD / CONFIRMING_SHARE_DIVISOR requests are kept for them (fewer
//    when fewer wait), and they get whatever the others leave.
//
// A refusal alone counts against an item (MAX_REFUSALS_ALONE of them drop it) only in an
// upload in which the server took a request and showed no sign of refusing at random, and
// only once NOISY_UPLOADS_REMEMBERED such uploads passed since the last sign. A sign: the
// server refused a request (400 or 422) whose items it then all took in the same upload, or
// took an item it refused alone before, whether that refusal counted or not (each item keeps
// `refused_alone_uncounted`). A server that refuses exactly the requests holding a bad item
// never shows a sign; one that refuses whole requests at random shows them as soon as it
// takes an item it refused alone, so it drops no good item. Refusals alone of an oversized
// item (413) count as any other.
//
// The bound, for a server that refuses exactly the requests holding a bad item (or longer
// than it takes): work is done in the order above, and resolving a refused part of n items holding
// k bad ones takes at most 2k * ceil(log2 n) + 1 requests, so a good item is taken at the
// first upload after it was queued when the suspected items left and the items queued
// since the upload before cost no more than the requests not kept for items refused alone
// (22 of 32 when such items wait). With up to 5 bad and 5 good items queued before each
// upload, in any order, every good item is taken at the first upload after it was queued,
// and bad items leave after MAX_REFUSALS_ALONE uploads. Measured by the upload table test
// (60 uploads each): 1 upload of waiting at rates 1:1, 1:4, 4:1 and 5:5; with only good
// items and 30 % / 60 % of the requests refused at random, at most 3 / 6 uploads, none
// dropped; with bad items too, 1:1 at 30 % and 1:4 at 60 %, at most 10 / 20 uploads, none
// dropped. While a server refuses at random, refusals alone do not count, so bad items stay
// until it stops; should they fill the queue, its bound (queue.h) drops the item refused most
// often first, and counts it.
//
// While no request of an upload has been taken, after REFUSED_REQUESTS_BEFORE_BACKING_OFF
// refused requests the upload stops: nothing counts against the items, and
// `search.refused_uploads` says so; the next upload sends a single item, the one suspected
// least (clean ones first, the newest among equals: each refused probe is suspected once
// more, so probes go round the queue), and stops there if that is refused too.
TelemetryUploadOutcome upload_telemetry(const recording_system_client::WorkspaceSync& client,
                                        const TelemetryUploadPayload& payload,
                                        std::string_view access_token,
                                        const RefusalSearch& learned = {});

}  // namespace framewell::sync::telemetry
