/*
 * Keeps telemetry that has not been delivered in one JSON file and decides what each upload
 * offers. load turns the file into a queue, the enqueue methods add items within fixed bounds, and
 * build_upload_payload copies out the items that fit the current user and workspace for
 * upload_body to write as a request. The server's answer returns through apply_upload_ack, and
 * refusals also through the two counting methods. Changes stay in memory until save is called.
 * Keys that this version does not know are carried along as their original text.
 */
#include "sync/telemetry/queue.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/files/write_durably.h"
#include "base/ids.h"
#include "base/standard_error.h"
#include "base/text/json_byte_order_mark.h"
#include "base/text/strings.h"
#include "sync/telemetry/record_fields.h"

namespace framewell::sync::telemetry {

namespace {

using json::Json;
using json::OrderedJson;

std::string timestamp(time::SystemTime instant) {
  // As many fraction digits as the instant needs: none, 3, 6 or 9.
  const auto nanos = instant.time_since_epoch().count() % 1'000'000'000;
  // The shortest form that loses nothing: 500,000,000 ns needs 3 digits, 1,500,000 ns needs 6, and
  // 1 ns needs 9.
  const int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  return time::format_rfc3339(instant, digits, time::UtcSuffix::PlusZero);
}

void bump(std::uint32_t& count) {
  // Stops at the maximum instead of wrapping to 0, which would make the most refused item look
  // like a fresh one.
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

// Moves a queue file that cannot be read out of the way, intact (fs::keep_aside), so that
// the next save does not overwrite what it still holds, and says so: the queue then starts
// empty. False (reported on standard error) when the file stays where it is.
bool set_aside_unreadable(const std::filesystem::path& path, std::string_view why,
                          const std::string& reason, const fs::FileIdentity* was_read = nullptr) {
  auto kept = was_read ? fs::keep_aside(path, why, *was_read) : fs::keep_aside(path, why);
  if (!kept) {
    standard_error::print_line(
        "[telemetry] Telemetry queue {} could not be read and could not be set aside "
        "({}); the queue starts empty and is not saved over it: {}",
        path.string(), kept.error(), reason);
    return false;
  }
  standard_error::print_line(
      "[telemetry] Telemetry queue {} could not be read and was kept as {}; the queue "
      "starts empty: {}",
      path.string(), kept->string(), reason);
  return true;
}

// Applies the acknowledgement to one item: true when it was accepted (and leaves).
template <typename Item>
bool settle(Item& item, const TelemetryUploadAck& ack) {
  // Acceptance is looked up first, so an id found in both sets counts as accepted. An item in
  // neither set stays in the queue with its counters unchanged.
  if (ack.accepted.contains(item.client_id)) return true;
  if (auto rejected = ack.rejected.find(item.client_id); rejected != ack.rejected.end()) {
    bump(item.retry_count);
    item.last_error = rejected->second;
  }
  return false;
}

// These overloads of retries and bounded let keep_within treat snapshots and events alike.
std::uint32_t retries(const QueuedSystemConfigSnapshot& item) {
  return item.pending_database_fingerprint ? 0 : item.retry_count;
}
std::uint32_t retries(const QueuedTelemetryEvent& item) {
  return item.retry_count;
}
// A snapshot still waiting for its database neither counts towards the general limit nor is
// dropped because of it.
bool bounded(const QueuedSystemConfigSnapshot& item) {
  return !item.pending_database_fingerprint;  // those have their own limit of 32
}
bool bounded(const QueuedTelemetryEvent&) {
  return true;
}

// Drops items past `limit` (among those the bound covers): the most refused first, the
// oldest among equals. Returns how many went.
template <typename Item>
std::size_t keep_within(std::vector<Item>& items, std::size_t limit) {
  std::size_t dropped = 0;
  while (true) {
    // Counted and searched afresh on each pass, because erasing invalidates the iterator and
    // changes the count.
    std::size_t count = 0;
    auto victim = items.end();
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (!bounded(*it)) continue;
      ++count;
      // The strict comparison keeps the earlier item among equals as the victim. With a limit of 2
      // and retries 0, 3, 3 the middle item goes, and the next pass finds 2 and returns.
      if (victim == items.end() || retries(*it) > retries(*victim)) victim = it;
    }
    if (count <= limit) return dropped;
    // The victim is a real item here: a count above the limit means that at least one bounded item
    // was seen.
    items.erase(victim);
    ++dropped;
  }
}

template <typename Item>
std::vector<Item> copies_of(const std::vector<Item>& items, std::vector<std::size_t> positions) {
  // Callers pass positions ordered by retries; sorting them brings the copies back into queue
  // order. The parameter is taken by value, so this does not disturb the caller's list.
  std::sort(positions.begin(), positions.end());
  std::vector<Item> copies;
  copies.reserve(positions.size());
  for (std::size_t i : positions) copies.push_back(items[i]);
  return copies;
}

// The items to offer, given their eligibility: of those no refused request held, the
// `limit` with the fewest retries, the oldest among equals, into `chosen`; every other
// eligible item into `others`; both in queue order.
template <typename Item, typename Eligible>
void choose(const std::vector<Item>& items, std::size_t limit, Eligible eligible,
            std::vector<Item>& chosen, std::vector<Item>& others) {
  std::vector<std::size_t> order;
  std::vector<std::size_t> left_out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!eligible(items[i])) continue;
    // A single mark of suspicion or refusal sends the item to the others, even when the limit
    // leaves room. The chosen list can therefore be empty while eligible items exist.
    const bool clean = items[i].suspected == 0 && items[i].refused_alone == 0 &&
                       items[i].refused_alone_uncounted == 0;
    (clean ? order : left_out).push_back(i);
  }
  // Stability keeps the older item first among equal retries. With a limit of 2 and retries 2, 0,
  // 1, 0 the positions become 1, 3, 2, 0, so 1 and 3 are chosen and 0 and 2 join the others.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return items[a].retry_count < items[b].retry_count;
  });
  if (order.size() > limit) {
    // The overflow must be copied before the resize below cuts it off, or those items would be in
    // neither list.
    left_out.insert(left_out.end(), order.begin() + static_cast<std::ptrdiff_t>(limit),
                    order.end());
    order.resize(limit);
  }
  chosen = copies_of(items, std::move(order));
  others = copies_of(items, std::move(left_out));
}

// Whether an item stamped `stamp` (RFC 3339) is older than the limit; a stamp that does not
// read keeps the item.
bool past_age_limit(std::string_view stamp, time::SystemTime now) {
  auto when = time::parse_rfc3339(stamp);
  // An item exactly at the limit stays, and so does one stamped in the future, whose age is
  // negative.
  return when && now - *when > OTHER_USERS_ITEM_AGE_LIMIT;
}

bool eligible(std::string_view item_user, std::string_view item_url, std::string_view item_machine,
              std::string_view user_id, std::string_view current_url) {
  // The item's address is trimmed here, but current_url must arrive trimmed, as
  // build_upload_payload passes it. An empty address or a blank machine id makes the item wait in
  // the queue rather than go out.
  return item_user == user_id && !current_url.empty() && strings::trim(item_url) == current_url &&
         !strings::trim(item_machine).empty();
}

// ---- the file's form ---------------------------------------------------------------------

// The payload as its text, as it was queued or read; the text of the value when there is none.
void add_payload(OrderedJson& value, const QueuedTelemetryEvent& item,
                 UnknownMembersWriter& writer) {
  if (item.payload_text.empty()) {
    // Going through text converts the payload to the ordered JSON type that the record uses.
    value["payload"] = OrderedJson::parse(json::dump_compact(item.payload));
  } else {
    // The kept text goes in as it stands, so a payload read from the file is not reformatted by
    // saving or uploading it.
    writer.add(value, "payload", item.payload_text);
  }
}

OrderedJson to_json_value(const UploadedSystemConfigHash& hash, UnknownMembersWriter& unknown) {
  OrderedJson value = OrderedJson::object();
  value["user_id"] = hash.user_id;
  value["workspace_url"] = hash.workspace_url;
  value["machine_id"] = hash.machine_id;
  value["config_hash"] = hash.config_hash;
  // One writer serves the whole document: it collects the kept texts of all records here and then
  // does the final dump in to_json_text.
  unknown.add(value, hash.unknown_members);
  return value;
}

OrderedJson to_json_value(const QueuedSystemConfigSnapshot& item, UnknownMembersWriter& unknown) {
  OrderedJson value = OrderedJson::object();
  value["client_id"] = item.client_id;
  value["user_id"] = item.user_id;
  value["workspace_url"] = item.workspace_url;
  value["captured_at"] = item.captured_at;
  value["config_hash"] = item.config_hash;
  value["snapshot"] = telemetry::to_json_value(item.snapshot);
  // These keys belong inside the nested snapshot; the record's own unknown keys are added at its
  // end, so the two sets do not mix.
  unknown.add(value["snapshot"], item.snapshot.unknown_members);
  if (item.pending_database_fingerprint)
    value["pending_database_fingerprint"] = *item.pending_database_fingerprint;
  value["retry_count"] = item.retry_count;
  // The three refusal counters are left out at zero, and read_snapshot_item accepts their absence.
  if (item.suspected > 0) value["suspected"] = item.suspected;
  if (item.refused_alone > 0) value["refused_alone"] = item.refused_alone;
  if (item.refused_alone_uncounted > 0)
    value["refused_alone_uncounted"] = item.refused_alone_uncounted;
  value["last_error"] = json::value_or_null(item.last_error);
  unknown.add(value, item.unknown_members);
  return value;
}

OrderedJson to_json_value(const QueuedTelemetryEvent& item, UnknownMembersWriter& unknown) {
  OrderedJson value = OrderedJson::object();
  value["client_id"] = item.client_id;
  value["user_id"] = item.user_id;
  value["workspace_url"] = item.workspace_url;
  value["machine_id"] = item.machine_id;
  value["occurred_at"] = item.occurred_at;
  value["event_type"] = item.event_type;
  add_payload(value, item, unknown);
  value["retry_count"] = item.retry_count;
  if (item.suspected > 0) value["suspected"] = item.suspected;
  if (item.refused_alone > 0) value["refused_alone"] = item.refused_alone;
  if (item.refused_alone_uncounted > 0)
    value["refused_alone_uncounted"] = item.refused_alone_uncounted;
  value["last_error"] = json::value_or_null(item.last_error);
  unknown.add(value, item.unknown_members);
  return value;
}

// An event's payload may be any JSON value, null included, so there is nothing to check. The
// function gives it the same shape as the other field readers.
Result<Json> read_any(const Json& value) {
  return value;
}

Result<UploadedSystemConfigHash> read_hash(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct UploadedSystemConfigHash"));
  UploadedSystemConfigHash hash;
  RecordFields fields(value);
  fields.required("user_id", json::read_string, hash.user_id);
  // A record without an address still loads. For queued items that also means they are not
  // offered, since an empty address matches no current one.
  fields.defaulted("workspace_url", json::read_string, hash.workspace_url);
  fields.required("machine_id", json::read_string, hash.machine_id);
  fields.required("config_hash", json::read_string, hash.config_hash);
  // The field calls above return nothing that is checked; a failure in one of them comes out here,
  // so a half-filled record is not returned.
  if (auto done = fields.result(); !done) return fail(std::move(done.error()));
  return hash;
}

Result<QueuedSystemConfigSnapshot> read_snapshot_item(const Json& value) {
  if (!value.is_object())
    return fail(json::invalid_type(value, "struct QueuedSystemConfigSnapshot"));
  QueuedSystemConfigSnapshot item;
  RecordFields fields(value);
  fields.required("client_id", json::read_string, item.client_id);
  fields.required("user_id", json::read_string, item.user_id);
  fields.defaulted("workspace_url", json::read_string, item.workspace_url);
  fields.required("captured_at", json::read_string, item.captured_at);
  fields.required("config_hash", json::read_string, item.config_hash);
  fields.required("snapshot", snapshot_from_json, item.snapshot);
  fields.optional("pending_database_fingerprint", json::read_string,
                  item.pending_database_fingerprint);
  // From here on the fields may be absent, so a record without the retry and refusal counters
  // still loads.
  fields.defaulted("retry_count", json::read_u32, item.retry_count);
  fields.defaulted("suspected", json::read_u32, item.suspected);
  fields.defaulted("refused_alone", json::read_u32, item.refused_alone);
  fields.defaulted("refused_alone_uncounted", json::read_u32, item.refused_alone_uncounted);
  fields.optional("last_error", json::read_string, item.last_error);
  if (auto done = fields.result(); !done) return fail(std::move(done.error()));
  return item;
}

Result<QueuedTelemetryEvent> read_event_item(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct QueuedTelemetryEvent"));
  QueuedTelemetryEvent item;
  RecordFields fields(value);
  fields.required("client_id", json::read_string, item.client_id);
  fields.required("user_id", json::read_string, item.user_id);
  fields.defaulted("workspace_url", json::read_string, item.workspace_url);
  fields.required("machine_id", json::read_string, item.machine_id);
  fields.required("occurred_at", json::read_string, item.occurred_at);
  fields.required("event_type", json::read_string, item.event_type);
  // Required, but of any type. This parsed value is kept beside the original text, which
  // keep_inner_texts adds later.
  fields.required("payload", read_any, item.payload);
  fields.defaulted("retry_count", json::read_u32, item.retry_count);
  fields.defaulted("suspected", json::read_u32, item.suspected);
  fields.defaulted("refused_alone", json::read_u32, item.refused_alone);
  fields.defaulted("refused_alone_uncounted", json::read_u32, item.refused_alone_uncounted);
  fields.optional("last_error", json::read_string, item.last_error);
  if (auto done = fields.result(); !done) return fail(std::move(done.error()));
  return item;
}

template <typename T>
Result<std::vector<T>> read_list(const Json& value, Result<T> (*reader)(const Json&)) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<T> items;
  for (const Json& element : value) {
    auto item = reader(element);
    // One unreadable element fails the whole list. Skipping it would lose the item silently at the
    // next save.
    if (!item) return fail(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

Result<std::vector<UploadedSystemConfigHash>> read_hashes(const Json& value) {
  return read_list(value, read_hash);
}
Result<std::vector<QueuedSystemConfigSnapshot>> read_snapshot_items(const Json& value) {
  return read_list(value, read_snapshot_item);
}
Result<std::vector<QueuedTelemetryEvent>> read_event_items(const Json& value) {
  return read_list(value, read_event_item);
}

Result<RefusalSearch> read_refusal_search(const Json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "struct RefusalSearch"));
  RefusalSearch search;
  // Read at full 64-bit width and narrowed only after the cap below, so that a huge number cannot
  // wrap into a small one where size_t is narrower.
  std::uint64_t part_size = 0;
  RecordFields fields(value);
  fields.defaulted("refused_uploads", json::read_u32, search.refused_uploads);
  fields.defaulted("backed_off", json::read_bool, search.backed_off);
  fields.defaulted("part_size", json::read_u64, part_size);
  fields.defaulted("noisy_uploads_left", json::read_u32, search.noisy_uploads_left);
  if (auto done = fields.result(); !done) return fail(std::move(done.error()));
  // An older version wrote only whether it backed off.
  if (search.backed_off && search.refused_uploads == 0) search.refused_uploads = 1;
  // A larger number in the file is cut to the most that this version remembers.
  search.noisy_uploads_left = std::min(search.noisy_uploads_left, NOISY_UPLOADS_REMEMBERED);
  // Never wider than one upload, whatever the file says.
  search.part_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(part_size, UPLOAD_MAX_SNAPSHOTS + UPLOAD_MAX_EVENTS));
  return search;
}

// What a record holds inside that is kept as its text: a snapshot's unknown keys, an event's
// payload.
Result<void> keep_inner_texts(std::string_view, UploadedSystemConfigHash&) {
  // A hash record nests nothing to keep; this overload lets the shared loop below treat all three
  // lists alike.
  return {};
}
Result<void> keep_inner_texts(std::string_view record, QueuedSystemConfigSnapshot& item) {
  auto snapshot = member_text(record, "snapshot");
  if (!snapshot) return fail(std::move(snapshot.error()));
  // Works on the snapshot's own text, so only keys unknown at that level are collected, not those
  // of the record around it.
  auto members = read_unknown_members(*snapshot, SNAPSHOT_KEYS);
  if (!members) return fail(std::move(members.error()));
  item.snapshot.unknown_members = std::move(*members);
  return {};
}
Result<void> keep_inner_texts(std::string_view record, QueuedTelemetryEvent& item) {
  auto payload = member_text(record, "payload");
  if (!payload) return fail(std::move(payload.error()));
  // Copied out of the file's text, because the queue outlives the buffer that the view points
  // into.
  item.payload_text = std::string(*payload);
  return {};
}

// The keys each record of the file has in this version; any other is kept as it was written.
Result<void> keep_unknown_members(std::string_view text, TelemetryQueue& queue) {
  // A second pass over the same text that was already parsed. Each name listed here is one the
  // queue reads and writes itself; a field added to from_json_text and to_json_text belongs here
  // too, or it would be kept as unknown as well.
  auto top = read_unknown_members(
      text, {"schema_version", "last_uploaded_system_config_hashes", "system_config_snapshots",
             "events", "dropped_items", "refusal_search"});
  if (!top) return fail(std::move(top.error()));
  queue.unknown_members = std::move(*top);
  // Walks one list of the file beside the records already read from it and attaches each element's
  // extra keys to the record at the same index.
  const auto each = [&](std::string_view list_key, auto& records,
                        std::initializer_list<std::string_view> known) -> Result<void> {
    auto list = member_text(text, list_key);
    if (!list) return fail(std::move(list.error()));
    // The key is absent, so there are no texts to attach.
    if (list->empty()) return {};
    auto elements = array_elements(*list);
    if (!elements) return fail(std::move(elements.error()));
    // The pairing is by position alone, so a different count would give keys and payload texts to
    // the wrong records. Failing here makes load treat the file as unparsable.
    if (elements->size() != records.size())
      return fail("Telemetry queue list {} could not be cut into its records", list_key);
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto members = read_unknown_members((*elements)[i], known);
      if (!members) return fail(std::move(members.error()));
      records[i].unknown_members = std::move(*members);
      if (auto inner = keep_inner_texts((*elements)[i], records[i]); !inner) return inner;
    }
    return {};
  };
  if (auto kept =
          each("last_uploaded_system_config_hashes", queue.last_uploaded_system_config_hashes,
               {"user_id", "workspace_url", "machine_id", "config_hash"});
      !kept)
    return kept;
  // This list has to match the fields of read_snapshot_item and the snapshot's to_json_value.
  if (auto kept = each("system_config_snapshots", queue.system_config_snapshots,
                       {"client_id", "user_id", "workspace_url", "captured_at", "config_hash",
                        "snapshot", "pending_database_fingerprint", "retry_count", "suspected",
                        "refused_alone", "refused_alone_uncounted", "last_error"});
      !kept)
    return kept;
  // Likewise for read_event_item and the event's to_json_value. The payload counts as known here,
  // and its text is kept separately by keep_inner_texts.
  if (auto kept = each("events", queue.events,
                       {"client_id", "user_id", "workspace_url", "machine_id", "occurred_at",
                        "event_type", "payload", "retry_count", "suspected", "refused_alone",
                        "refused_alone_uncounted", "last_error"});
      !kept)
    return kept;
  auto search = member_text(text, "refusal_search");
  if (!search) return fail(std::move(search.error()));
  // The search state is written only when it differs from the default, so its absence is normal.
  if (search->empty()) return {};
  auto members = read_unknown_members(
      *search, {"refused_uploads", "backed_off", "part_size", "noisy_uploads_left"});
  if (!members) return fail(std::move(members.error()));
  queue.refusal_search.unknown_members = std::move(*members);
  return {};
}

// ---- the upload's form -------------------------------------------------------------------

OrderedJson upload_record(const QueuedSystemConfigSnapshot& item, UnknownMembersWriter& texts) {
  OrderedJson value = OrderedJson::object();
  value["client_id"] = item.client_id;
  value["user_id"] = item.user_id;
  value["captured_at"] = item.captured_at;
  value["config_hash"] = item.config_hash;
  // The snapshot's fields go directly into the record, unlike in the file, where they are nested
  // under one key. The workspace address and the retry and refusal counters are local bookkeeping
  // and are not sent.
  const OrderedJson content = telemetry::to_json_value(item.snapshot);
  for (const auto& [key, field] : content.items()) value[key] = field;
  // The snapshot's keys a newer version wrote go with it, as written; never in place of the
  // record's own four.
  for (const UnknownMember& member : item.snapshot.unknown_members)
    if (!value.contains(member.key)) texts.add(value, member.key, member.value_text);
  return value;
}

OrderedJson upload_record(const QueuedTelemetryEvent& item, UnknownMembersWriter& texts) {
  OrderedJson value = OrderedJson::object();
  value["client_id"] = item.client_id;
  value["user_id"] = item.user_id;
  value["machine_id"] = item.machine_id;
  value["occurred_at"] = item.occurred_at;
  value["event_type"] = item.event_type;
  // The same helper writes the file, so the server gets the payload text that was queued.
  add_payload(value, item, texts);
  return value;
}

}  // namespace

Result<std::filesystem::path> telemetry_queue_path() {
  auto home = fs::home_dir();
  // save passes this error on, while load answers it with an empty queue.
  if (!home) return fail("Could not determine home directory");
  return *home / ".screenpipe" / "velto-telemetry-queue.json";
}

std::string upload_body(const TelemetryUploadPayload& payload) {
  // Shared by all records of the request, because the writer that took their kept texts must also
  // dump the finished body.
  UnknownMembersWriter texts;
  OrderedJson snapshots = OrderedJson::array();
  // Only the chosen lists are sent. The payload's other_snapshots and other_events are left for
  // the caller and do not appear in the body.
  for (const auto& item : payload.system_config_snapshots)
    snapshots.push_back(upload_record(item, texts));
  OrderedJson events = OrderedJson::array();
  for (const auto& item : payload.events) events.push_back(upload_record(item, texts));
  OrderedJson body = OrderedJson::object();
  body["system_config_snapshots"] = std::move(snapshots);
  body["events"] = std::move(events);
  return texts.dump_compact(body);
}

Result<TelemetryQueue> TelemetryQueue::from_json_text(std::string_view text) {
  // Parses the whole text first, then cuts the original text up again for the parts that are kept
  // verbatim. A failure in either pass returns an error and no partial queue.
  auto document = json::parse_strict(text);
  if (!document) return fail(std::move(document.error()));
  if (!document->is_object()) return fail(json::invalid_type(*document, "struct TelemetryQueue"));
  TelemetryQueue queue;
  RecordFields fields(*document);
  fields.defaulted("schema_version", json::read_u32, queue.schema_version);
  fields.defaulted("last_uploaded_system_config_hashes", read_hashes,
                   queue.last_uploaded_system_config_hashes);
  fields.defaulted("system_config_snapshots", read_snapshot_items, queue.system_config_snapshots);
  fields.defaulted("events", read_event_items, queue.events);
  fields.defaulted("dropped_items", json::read_u64, queue.dropped_items);
  fields.defaulted("refusal_search", read_refusal_search, queue.refusal_search);
  if (auto done = fields.result(); !done) return fail(std::move(done.error()));
  // Runs after the fields are read, because it attaches its findings to the records that now
  // exist, by position.
  if (auto kept = keep_unknown_members(text, queue); !kept) return fail(std::move(kept.error()));
  return queue;
}

TelemetryQueue TelemetryQueue::load() {
  auto path = telemetry_queue_path();
  // Without a home directory there is no file to protect, so the queue starts empty, and save
  // reports the missing directory if it is still unknown.
  if (!path) return {};
  // What stays in the way, unread, is never saved over. Kept aside rather than held: the
  // queue holds reports the server has not had yet, but a stopped queue would lose every
  // report made from now on.
  fs::FileIdentity was_read;
  const auto unread = [&](std::string_view why, const std::string& reason,
                          const fs::FileIdentity* read = nullptr) {
    TelemetryQueue empty;
    // Set only when the file could not be moved. From then on save refuses for this queue, so the
    // unread contents stay on disk.
    if (!set_aside_unreadable(*path, why, reason, read)) empty.kept_unread_ = reason;
    return empty;
  };
  auto text = fs::read_state_file_if_present(*path, fs::STATE_FILE_MAX_BYTES, &was_read);
  // Only the parse failure below passes on the file identity that the read filled in; a failed
  // read goes without one.
  if (!text) return unread("unreadable", text.error());
  // The read succeeded but there is no file, as on a first run, so there is nothing to set aside
  // or report.
  if (!*text) return {};
  // A file with nothing but white space, with or without a byte order mark, counts as an empty
  // queue, not as a damaged one.
  if (json::without_byte_order_mark(**text).find_first_not_of(" \t\r\n") == std::string::npos)
    return {};  // nothing to lose
  auto queue = from_json_text(**text);
  if (!queue) return unread("unparsable", queue.error(), &was_read);
  return std::move(*queue);
}

std::string TelemetryQueue::to_json_text() const {
  // Takes the kept texts of all records and of the top level, so it has to live until the dump at
  // the end.
  UnknownMembersWriter unknown;
  OrderedJson hashes = OrderedJson::array();
  for (const auto& hash : last_uploaded_system_config_hashes)
    hashes.push_back(to_json_value(hash, unknown));
  OrderedJson snapshots = OrderedJson::array();
  for (const auto& item : system_config_snapshots)
    snapshots.push_back(to_json_value(item, unknown));
  OrderedJson queued_events = OrderedJson::array();
  for (const auto& item : events) queued_events.push_back(to_json_value(item, unknown));
  OrderedJson value = OrderedJson::object();
  value["schema_version"] = schema_version;
  value["last_uploaded_system_config_hashes"] = std::move(hashes);
  value["system_config_snapshots"] = std::move(snapshots);
  value["events"] = std::move(queued_events);
  if (dropped_items > 0) value["dropped_items"] = dropped_items;
  // A search in its default state is left out entirely. Otherwise backed_off and part_size are
  // both written, and the two counts only when above zero.
  if (refusal_search != RefusalSearch{}) {
    OrderedJson search = OrderedJson::object();
    search["backed_off"] = refusal_search.backed_off;
    search["part_size"] = refusal_search.part_size;
    if (refusal_search.refused_uploads > 0)
      search["refused_uploads"] = refusal_search.refused_uploads;
    if (refusal_search.noisy_uploads_left > 0)
      search["noisy_uploads_left"] = refusal_search.noisy_uploads_left;
    unknown.add(search, refusal_search.unknown_members);
    value["refusal_search"] = std::move(search);
  }
  // Added last, so that the unknown keys follow the known ones.
  unknown.add(value, unknown_members);
  return unknown.dump_pretty(value);
}

Result<void> TelemetryQueue::save() {
  auto path = telemetry_queue_path();
  if (!path) return fail(std::move(path.error()));
  // Checked before anything is created or written, so a file that could not be read or moved is
  // not replaced.
  if (kept_unread_) {
    return fail("Telemetry queue {} could not be read or set aside and is kept as it is: {}",
                path->string(), *kept_unread_);
  }
  // Owner-only whatever the umask: the engine's folder holds what was captured.
  if (auto made = fs::create_owner_only_dirs(path->parent_path()); !made) {
    return fail("Failed to create telemetry queue directory {}: {}", path->parent_path().string(),
                made.error());
  }
  // Durably, unlike a plain rewrite: a crash mid-write would otherwise leave a torn file
  // that the next load discards, queue and all.
  if (auto written = write_durably(*path, to_json_text()); !written)
    return fail("Failed to write telemetry queue {}: {}", path->string(), written.error());
  return {};
}

std::string TelemetryQueue::enqueue_event(std::string_view user_id, std::string_view workspace_url,
                                          std::string_view machine_id, time::SystemTime occurred_at,
                                          std::string_view event_type, Json payload) {
  QueuedTelemetryEvent item;
  item.client_id = ids::new_uuid_v4();
  item.user_id = std::string(user_id);
  item.workspace_url = std::string(workspace_url);
  item.machine_id = std::string(machine_id);
  item.occurred_at = timestamp(occurred_at);
  item.event_type = std::string(event_type);
  // Dumped before the next line moves the payload away; in the other order the text would not hold
  // the event's data.
  item.payload_text = json::dump_compact(payload);
  item.payload = std::move(payload);
  events.push_back(std::move(item));
  // Copied out before keep_within erases from the vector. The new event is last and has no
  // retries, so an older one is always dropped before it.
  std::string client_id = events.back().client_id;
  dropped_items += keep_within(events, MAX_QUEUED_EVENTS);
  return client_id;
}

bool TelemetryQueue::enqueue_system_config_if_changed(
    std::string_view user_id, std::string_view workspace_url, SystemConfigSnapshotData snapshot,
    time::SystemTime captured_at, std::optional<std::string> pending_database_fingerprint) {
  // Computed while the snapshot is whole; it is moved into the item further down.
  const std::string hash = system_config_hash(snapshot);
  // Searches from the back, so it finds the latest queued snapshot of the same user, address,
  // machine and fingerprint. An equal hash means that nothing changed since then.
  auto newest =
      std::find_if(system_config_snapshots.rbegin(), system_config_snapshots.rend(),
                   [&](const QueuedSystemConfigSnapshot& queued) {
                     return queued.user_id == user_id && queued.workspace_url == workspace_url &&
                            queued.snapshot.machine_id == snapshot.machine_id &&
                            queued.pending_database_fingerprint == pending_database_fingerprint;
                   });
  if (newest != system_config_snapshots.rend()) {
    // Only the newest queued one decides. With A uploaded and B queued, a return to A is queued
    // again, although it equals the last upload, because the server would otherwise end on B.
    if (newest->config_hash == hash) return false;
  } else if (!pending_database_fingerprint) {
    auto uploaded = std::find_if(
        last_uploaded_system_config_hashes.begin(), last_uploaded_system_config_hashes.end(),
        [&](const UploadedSystemConfigHash& entry) {
          return entry.user_id == user_id && entry.workspace_url == workspace_url &&
                 entry.machine_id == snapshot.machine_id;
        });
    if (uploaded != last_uploaded_system_config_hashes.end() && uploaded->config_hash == hash)
      return false;
  }

  QueuedSystemConfigSnapshot item;
  item.client_id = ids::new_uuid_v4();
  item.user_id = std::string(user_id);
  item.workspace_url = std::string(workspace_url);
  item.captured_at = timestamp(captured_at);
  item.config_hash = hash;
  item.snapshot = std::move(snapshot);
  item.pending_database_fingerprint = std::move(pending_database_fingerprint);
  // Noted before the item is moved into the queue, as it must not be read afterwards.
  const bool pending = item.pending_database_fingerprint.has_value();
  system_config_snapshots.push_back(std::move(item));
  // Settled and waiting snapshots have separate limits, so a pile of waiting ones cannot push out
  // those ready to send.
  if (!pending) {
    dropped_items += keep_within(system_config_snapshots, MAX_QUEUED_SNAPSHOTS);
    return true;
  }

  // Keep the newest 32 waiting snapshots: the 33rd from the newest goes.
  std::size_t seen = 0;
  // Walks backwards with a forward iterator, which erase needs. Settled snapshots in between are
  // passed over and not counted.
  for (auto it = system_config_snapshots.end(); it != system_config_snapshots.begin();) {
    --it;
    if (!it->pending_database_fingerprint) continue;
    if (++seen > MAX_PENDING_FINGERPRINT_SNAPSHOTS) {
      // Erasing invalidates the iterator, so the loop has to stop here. One removal matches the
      // one snapshot added by this call.
      system_config_snapshots.erase(it);
      break;
    }
  }
  return true;
}

bool TelemetryQueue::bind_system_configs_for_database(std::string_view user_id,
                                                      std::string_view workspace_url,
                                                      std::string_view machine_id,
                                                      std::string_view database_fingerprint) {
  // Both addresses are trimmed for the comparison, so surrounding blanks do not keep a snapshot
  // waiting. An empty address binds nothing and returns false.
  const std::string_view address = strings::trim(workspace_url);
  if (address.empty()) return false;
  bool changed = false;
  for (auto& item : system_config_snapshots) {
    // A snapshot that has already been bound has no fingerprint and cannot match, so a repeated
    // call leaves it alone.
    if (item.pending_database_fingerprint != database_fingerprint || item.user_id != user_id ||
        strings::trim(item.workspace_url) != address) {
      continue;
    }
    // Without the fingerprint the snapshot becomes eligible for build_upload_payload and falls
    // under the general limit.
    item.pending_database_fingerprint.reset();
    item.snapshot.machine_id = std::string(machine_id);
    // Recomputed after the machine id is set, so that the hash describes the content that will be
    // sent and later remembered as uploaded.
    item.config_hash = system_config_hash(item.snapshot);
    changed = true;
  }
  return changed;
}

void TelemetryQueue::apply_upload_ack(const TelemetryUploadAck& ack) {
  std::vector<UploadedSystemConfigHash> accepted_hashes;
  std::erase_if(system_config_snapshots, [&](QueuedSystemConfigSnapshot& item) {
    if (!settle(item, ack)) return false;
    // The values are copied, because the item itself is about to be erased.
    accepted_hashes.push_back(
        {item.user_id, item.workspace_url, item.snapshot.machine_id, item.config_hash, {}});
    return true;
  });
  // The hashes are in queue order, so when several snapshots of one machine were accepted, the
  // last one stays as the uploaded state: A and then B leaves B.
  for (auto& hash : accepted_hashes) {
    auto known = std::find_if(
        last_uploaded_system_config_hashes.begin(), last_uploaded_system_config_hashes.end(),
        [&](const UploadedSystemConfigHash& entry) {
          return entry.user_id == hash.user_id && entry.workspace_url == hash.workspace_url &&
                 entry.machine_id == hash.machine_id;
        });
    // Keeps one entry for each user, address and machine. Updating it in place also preserves the
    // unknown keys that it was read with.
    if (known != last_uploaded_system_config_hashes.end()) {
      known->config_hash = std::move(hash.config_hash);
    } else {
      last_uploaded_system_config_hashes.push_back(std::move(hash));
    }
  }
  // Accepted events leave no record behind, unlike snapshots, because events are not compared with
  // earlier ones.
  std::erase_if(events, [&](QueuedTelemetryEvent& item) { return settle(item, ack); });
}

TelemetryUploadPayload TelemetryQueue::build_upload_payload(std::string_view user_id,
                                                            std::string_view workspace_url) const {
  // Trimmed once for both selections. If nothing remains, no item is eligible and the payload is
  // empty.
  const std::string_view current = strings::trim(workspace_url);
  // The payload holds copies. The queue itself is unchanged, so an upload that gets no answer
  // loses nothing.
  TelemetryUploadPayload payload;
  choose(
      system_config_snapshots, UPLOAD_MAX_SNAPSHOTS,
      [&](const auto& item) {
        // Waiting snapshots are excluded before the choice, so they appear in neither the chosen
        // nor the other list.
        return !item.pending_database_fingerprint &&
               eligible(item.user_id, item.workspace_url, item.snapshot.machine_id, user_id,
                        current);
      },
      payload.system_config_snapshots, payload.other_snapshots);
  choose(
      events, UPLOAD_MAX_EVENTS,
      [&](const auto& item) {
        return eligible(item.user_id, item.workspace_url, item.machine_id, user_id, current);
      },
      payload.events, payload.other_events);
  return payload;
}

std::size_t TelemetryQueue::expire_other_users(std::string_view user_id, time::SystemTime now) {
  // Items of the given user are kept however old they are. Those of other users are not eligible
  // for this user's uploads and would otherwise stay in the file.
  const std::size_t expired =
      std::erase_if(system_config_snapshots,
                    [&](const QueuedSystemConfigSnapshot& item) {
                      return item.user_id != user_id && past_age_limit(item.captured_at, now);
                    }) +
      std::erase_if(events, [&](const QueuedTelemetryEvent& item) {
        return item.user_id != user_id && past_age_limit(item.occurred_at, now);
      });
  // Counted with the items dropped by the limits, so the file holds one total of what was lost.
  dropped_items += expired;
  return expired;
}

void TelemetryQueue::count_suspicions(
    const std::unordered_set<std::string>& client_ids,
    const std::unordered_set<std::string>& refused_alone_uncounted) {
  const auto count = [&](auto& item) {
    // The two sets are tested separately, so an item in both has both counters raised. Either mark
    // moves it out of the chosen list at the next build_upload_payload.
    if (client_ids.contains(item.client_id)) bump(item.suspected);
    if (refused_alone_uncounted.contains(item.client_id)) bump(item.refused_alone_uncounted);
  };
  for (auto& item : system_config_snapshots) count(item);
  for (auto& item : events) count(item);
}

void TelemetryQueue::count_refusals_alone(const std::unordered_set<std::string>& client_ids) {
  // Returns true when the item is to be erased. The label comes as a callable, so its text is
  // built only for an item that is really dropped.
  const auto refused_for_good = [&](auto& item, auto kind) {
    if (!client_ids.contains(item.client_id)) return false;
    bump(item.refused_alone);
    // The count is raised first, so the refusal that reaches MAX_REFUSALS_ALONE is the one that
    // drops the item. Below that it stays queued.
    if (item.refused_alone < MAX_REFUSALS_ALONE) return false;
    // The reason is the server's text: escaped, so it can neither forge a line nor recolour
    // the journal.
    standard_error::print_line(
        "[telemetry] Dropped a queued {} the server refused on its own {} times: {}", kind(),
        item.refused_alone, item.last_error.value_or("no reason given"));
    ++dropped_items;
    return true;
  };
  // Both lists are checked against the same set of ids, and an id that is no longer queued is
  // simply not found.
  std::erase_if(system_config_snapshots, [&](QueuedSystemConfigSnapshot& item) {
    return refused_for_good(item, [] { return std::string("system config snapshot"); });
  });
  std::erase_if(events, [&](QueuedTelemetryEvent& item) {
    return refused_for_good(item, [&] { return fmt::format("\"{}\" event", item.event_type); });
  });
}

}  // namespace framewell::sync::telemetry
