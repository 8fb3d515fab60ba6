// The telemetry queue: every system-configuration snapshot and event the workspace server
// has not accepted yet, and per user, workspace address and machine the configuration hash
// it last accepted (so an unchanged configuration is not queued again). The sync engine
// loads it once and keeps it in a cell; every change is followed by `save`, which rewrites
// ~/.screenpipe/velto-telemetry-queue.json whole.
//
// Items carry a client id made when they are queued; an upload is answered per client id,
// so items queued or changed while a request is out are handled correctly. An item leaves
// when the server accepts it; when it stays past a bound (below); when the server refused
// it on its own MAX_REFUSALS_ALONE times; or, for snapshots waiting for their database's
// machine id, past the newest 32 of them. Rejections and failed uploads raise an item's
// retry count, and an upload offers the items with the fewest retries first, so items the
// server keeps refusing step aside for newer ones instead of holding them back for ever.
// What the search for refused items learned about an item (upload.h) stays with it:
// `suspected` once a refused request held it, `refused_alone` once one held it alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "base/time/time.h"
#include "sync/recording_system_client/upload_ack.h"
#include "sync/telemetry/snapshot.h"
#include "sync/telemetry/unknown_members.h"

namespace framewell::sync::telemetry {

inline constexpr std::size_t MAX_PENDING_FINGERPRINT_SNAPSHOTS = 32;
inline constexpr std::size_t UPLOAD_MAX_SNAPSHOTS = 100;
inline constexpr std::size_t UPLOAD_MAX_EVENTS = 100;
// At most this many events, and snapshots without a pending fingerprint, stay queued. Past
// it the item the server refused most often goes first, the oldest among equals (an item
// never refused counts least), and `dropped_items` counts it.
inline constexpr std::size_t MAX_QUEUED_EVENTS = 1000;
inline constexpr std::size_t MAX_QUEUED_SNAPSHOTS = 100;
// Items of another user can only leave when that user signs in again; past this age they
// are dropped (and counted) instead of waiting for ever.
inline constexpr std::chrono::hours OTHER_USERS_ITEM_AGE_LIMIT{24 * 7};
// An item the server refused this many times in a request of its own, while it took
// requests without that item and showed no sign of refusing at random (upload.h), is one it
// will never take: it leaves the queue.
inline constexpr std::uint32_t MAX_REFUSALS_ALONE = 3;

// After an upload that saw the server refuse at random, this many uploads that took
// requests and showed no such sign pass before refusals alone count again.
inline constexpr std::uint32_t NOISY_UPLOADS_REMEMBERED = 8;

// What the search for items the server refuses learned about the server, kept from one
// upload to the next (what it learned about each item stays with the item).
struct RefusalSearch {
  // Uploads in a row in which the server took no request (saturating): from one on, the
  // server may be refusing requests whatever items they hold (a schema change, a proxy),
  // and an upload sends a single item. Older versions read `backed_off`, written beside it.
  std::uint32_t refused_uploads = 0;
  bool backed_off = false;
  // The size of the parts suspected items are sent in; 0 before any was cut.
  std::size_t part_size = 0;
  // Uploads left before refusals alone count again: set when an upload saw the server
  // refuse a request at random (refused a request whose items it then took), counted down
  // by each upload in which it took requests and showed no such sign.
  std::uint32_t noisy_uploads_left = 0;
  // Keys a newer version wrote, written back as they were.
  UnknownMembers unknown_members{};

  bool operator==(const RefusalSearch&) const = default;
};

struct UploadedSystemConfigHash {
  std::string user_id;
  std::string workspace_url;
  std::string machine_id;
  std::string config_hash;
  // Keys a newer version wrote, written back as they were.
  UnknownMembers unknown_members{};

  bool operator==(const UploadedSystemConfigHash&) const = default;
};

struct QueuedSystemConfigSnapshot {
  std::string client_id;
  std::string user_id;
  std::string workspace_url;
  std::string captured_at;
  std::string config_hash;
  SystemConfigSnapshotData snapshot;
  // While present the snapshot waits for its capture database's machine id and is never
  // uploaded.
  std::optional<std::string> pending_database_fingerprint;
  std::uint32_t retry_count = 0;
  // Refused requests that held this item among others, in uploads that took a request;
  // written only when not 0.
  std::uint32_t suspected = 0;
  // Refusals of a request holding this item alone that counted; written only when not 0.
  std::uint32_t refused_alone = 0;
  // Refusals alone that did not count (the server showed signs of refusing at random, or
  // took nothing in that upload); should the server take the item later, it refuses at
  // random. Written only when not 0.
  std::uint32_t refused_alone_uncounted = 0;
  std::optional<std::string> last_error;
  // Keys a newer version wrote, written back as they were; never sent.
  UnknownMembers unknown_members{};

  bool operator==(const QueuedSystemConfigSnapshot&) const = default;
};

struct QueuedTelemetryEvent {
  std::string client_id;
  std::string user_id;
  std::string workspace_url;
  std::string machine_id;
  std::string occurred_at;
  std::string event_type;
  json::Json payload;
  // The payload's text as it was queued or read, saved and sent as it is: reading it into
  // `payload` and writing that would change some numbers (2^64, 1E1). Empty: the text of
  // `payload`.
  std::string payload_text;
  std::uint32_t retry_count = 0;
  // Refused requests that held this item among others, in uploads that took a request;
  // written only when not 0.
  std::uint32_t suspected = 0;
  // Refusals of a request holding this item alone that counted; written only when not 0.
  std::uint32_t refused_alone = 0;
  // Refusals alone that did not count (the server showed signs of refusing at random, or
  // took nothing in that upload); should the server take the item later, it refuses at
  // random. Written only when not 0.
  std::uint32_t refused_alone_uncounted = 0;
  std::optional<std::string> last_error;
  // Keys a newer version wrote, written back as they were; never sent.
  UnknownMembers unknown_members{};

  bool operator==(const QueuedTelemetryEvent&) const = default;
};

// What one upload may send: copies of the eligible items, in queue order.
struct TelemetryUploadPayload {
  // The first request: items no refused request held yet.
  std::vector<QueuedSystemConfigSnapshot> system_config_snapshots;
  std::vector<QueuedTelemetryEvent> events;
  // Every other eligible item, for the search (suspected ones, those refused alone, those
  // that did not fit).
  std::vector<QueuedSystemConfigSnapshot> other_snapshots;
  std::vector<QueuedTelemetryEvent> other_events;

  bool empty() const {
    return system_config_snapshots.empty() && events.empty() && other_snapshots.empty() &&
           other_events.empty();
  }
};

// Compact JSON: snapshots flattened (the four item keys, then the snapshot's own keys),
// events with client_id, user_id, machine_id, occurred_at, event_type and payload.
std::string upload_body(const TelemetryUploadPayload& payload);

class TelemetryQueue {
 public:
  // The queue file, or the empty queue when it is missing or cannot be read whole. A file
  // that cannot be read or parsed is kept aside by fs::keep_aside (renamed
  // "<name>.kept-<UTC time>.unreadable" or ".unparsable" beside it) and reported on standard
  // error, so the next save does not overwrite what it holds; when it cannot even be
  // renamed, this queue's saves fail instead and the file stays.
  static TelemetryQueue load();
  // The queue from the file's text; fails on any malformed, mistyped, missing or repeated
  // key. Keys this version does not know, of the queue and of its records, are kept as
  // their original text.
  static Result<TelemetryQueue> from_json_text(std::string_view text);
  // Indented by two blanks, keys in field order, then the unknown keys as they were read,
  // no newline at the end.
  std::string to_json_text() const;

  // Writes the file through write_durably: a crash mid-write leaves the previous file whole.
  // Fails without writing for a queue loaded in place of a file it could not move away.
  Result<void> save();

  std::string enqueue_event(std::string_view user_id, std::string_view workspace_url,
                            std::string_view machine_id, time::SystemTime occurred_at,
                            std::string_view event_type, json::Json payload);
  // False when the configuration is unchanged for this user, address and machine (and
  // pending fingerprint): against the newest matching queued snapshot, else, without a
  // pending fingerprint, against the hash the server last accepted.
  bool enqueue_system_config_if_changed(std::string_view user_id, std::string_view workspace_url,
                                        SystemConfigSnapshotData snapshot,
                                        time::SystemTime captured_at,
                                        std::optional<std::string> pending_database_fingerprint);
  // Gives the machine id to the snapshots of this user and (trimmed) address that wait for
  // this database; true when any changed.
  bool bind_system_configs_for_database(std::string_view user_id, std::string_view workspace_url,
                                        std::string_view machine_id,
                                        std::string_view database_fingerprint);
  void apply_upload_ack(const TelemetryUploadAck& ack);
  // Counts one refusal on its own for each of these items still queued. One refused so
  // MAX_REFUSALS_ALONE times leaves, counted in `dropped_items`, with a line on standard
  // error naming its kind.
  void count_refusals_alone(const std::unordered_set<std::string>& client_ids);
  // Counts one refused request for each of these items still queued, and one refusal alone
  // that did not count for those of them in `refused_alone_uncounted`.
  void count_suspicions(const std::unordered_set<std::string>& client_ids,
                        const std::unordered_set<std::string>& refused_alone_uncounted = {});

  // The items of this user and (trimmed) address with a machine id, snapshots without a
  // pending fingerprint. The first request: at most 100 snapshots and 100 events no
  // refused request held, those with the fewest retries, the oldest among equals, listed in
  // queue order; every other such item beside them.
  TelemetryUploadPayload build_upload_payload(std::string_view user_id,
                                              std::string_view workspace_url) const;
  // Drops the items of users other than `user_id` that were captured or occurred more than
  // OTHER_USERS_ITEM_AGE_LIMIT before `now`; returns how many went.
  std::size_t expire_other_users(std::string_view user_id, time::SystemTime now);

  std::uint32_t schema_version = 1;
  std::vector<UploadedSystemConfigHash> last_uploaded_system_config_hashes;
  std::vector<QueuedSystemConfigSnapshot> system_config_snapshots;
  std::vector<QueuedTelemetryEvent> events;
  // Items dropped by the bounds or the age limit, over the queue's life. Written to the
  // file (as "dropped_items") only once something was dropped.
  std::uint64_t dropped_items = 0;
  // Written (as "refusal_search") only once it differs from the default.
  RefusalSearch refusal_search;
  // Top-level keys a newer version wrote, written back as they were.
  UnknownMembers unknown_members{};

 private:
  // Why the file this queue was loaded in place of could be neither read nor set aside.
  std::optional<std::string> kept_unread_;
};

// ~/.screenpipe/velto-telemetry-queue.json, or "Could not determine home directory".
Result<std::filesystem::path> telemetry_queue_path();

}  // namespace framewell::sync::telemetry
