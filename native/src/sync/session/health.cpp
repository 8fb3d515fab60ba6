/*
 * Turns session records into JSON files and back, and answers questions over the whole directory
 * of them. Text from disk passes through read into decode, which checks field after field and
 * stops at the first failure; on the way out, save checks the id through path, then encodes and
 * writes. refresh_inventory changes only the StoredSession in memory, so its result lasts only if
 * the caller saves it. recovery_error and sessions_awaiting_input_inventory take FILE_LOCK
 * themselves, and a thread that already holds it must not call them, because the mutex is not
 * recursive.
 */
#include "sync/session/health.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/files/write_durably.h"
#include "base/text/utf8.h"
#include "base/time/time.h"
#include "observability/log.h"
#include "sync/db_reader/counts.h"

namespace framewell::sync::session_health {

// Orders the threads of this process only; another process working on the same directory is not
// held back by it.
FileLock FILE_LOCK;

namespace {

using json::Json;
using json::OrderedJson;

constexpr std::string_view POISONED_LOCK = "poisoned lock: another task failed inside";

// The object check of a record, worded as the JSON reader words it.
Result<void> require_struct(const Json& value, std::string_view name) {
  if (value.is_object()) return {};
  return fail(json::invalid_type(value, fmt::format("struct {}", name)));
}

// One bad element fails the whole list, so a caller never sees a shortened one.
Result<std::vector<std::int64_t>> read_i64_list(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
  std::vector<std::int64_t> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    auto number = json::read_i64(element);
    if (!number) return fail(std::move(number.error()));
    list.push_back(*number);
  }
  return list;
}

// A failure here travels up through decode_manifest to decode, so a capture object without
// "samples" makes the whole session file unreadable, not just its capture part.
Result<CaptureSummary> decode_summary(const Json& value) {
  if (auto checked = require_struct(value, "CaptureSummary"); !checked)
    return fail(checked.error());
  CaptureSummary summary;
  auto samples = json::required<std::uint64_t>(value, "samples", json::read_u64);
  if (!samples) return fail(samples.error());
  summary.samples = *samples;
  // The outer Result tells a value of the wrong kind from a good one, and the optional inside it
  // tells absent from present. The single dereference below removes only the Result, so an absent
  // rate stays empty instead of becoming 0.
  auto requested = json::optional<double>(value, "requested_fps", json::read_f64);
  if (!requested) return fail(requested.error());
  summary.requested_fps = *requested;
  auto minimum = json::optional<double>(value, "min_effective_fps", json::read_f64);
  if (!minimum) return fail(minimum.error());
  summary.min_effective_fps = *minimum;
  auto maximum = json::optional<double>(value, "max_effective_fps", json::read_f64);
  if (!maximum) return fail(maximum.error());
  summary.max_effective_fps = *maximum;
  auto capture = json::required<std::uint64_t>(value, "capture_dropped_frames", json::read_u64);
  if (!capture) return fail(capture.error());
  summary.capture_dropped_frames = *capture;
  auto encoder = json::required<std::uint64_t>(value, "encoder_dropped_frames", json::read_u64);
  if (!encoder) return fail(encoder.error());
  summary.encoder_dropped_frames = *encoder;
  auto skipped = json::required<std::uint64_t>(value, "skipped_frames", json::read_u64);
  if (!skipped) return fail(skipped.error());
  summary.skipped_frames = *skipped;
  return summary;
}

// The session id is taken as any string here. Its form is checked in path, when the record is
// saved or looked up.
Result<SessionManifest> decode_manifest(const Json& value) {
  if (auto checked = require_struct(value, "SessionManifest"); !checked)
    return fail(checked.error());
  SessionManifest manifest;
  auto session_id = json::required<std::string>(value, "session_id", json::read_string);
  if (!session_id) return fail(session_id.error());
  manifest.session_id = std::move(*session_id);
  auto started_at = json::required<std::string>(value, "started_at", json::read_string);
  if (!started_at) return fail(started_at.error());
  manifest.started_at = std::move(*started_at);
  auto ended_at = json::optional<std::string>(value, "ended_at", json::read_string);
  if (!ended_at) return fail(ended_at.error());
  manifest.ended_at = std::move(*ended_at);
  auto duration = json::optional<double>(value, "duration_ms", json::read_f64);
  if (!duration) return fail(duration.error());
  manifest.duration_ms = *duration;
  auto finalized = json::required<bool>(value, "finalized", json::read_bool);
  if (!finalized) return fail(finalized.error());
  manifest.finalized = *finalized;
  // An absent list stays distinct from an empty one: null means no inventory was ever merged, []
  // means one was and listed no chunks.
  auto expected =
      json::optional<std::vector<std::int64_t>>(value, "expected_video_ids", read_i64_list);
  if (!expected) return fail(expected.error());
  manifest.expected_video_ids = std::move(*expected);
  auto inputs = json::optional<std::uint64_t>(value, "expected_input_count", json::read_u64);
  if (!inputs) return fail(inputs.error());
  manifest.expected_input_count = *inputs;
  auto gaps = json::optional<std::uint64_t>(value, "expected_gap_count", json::read_u64);
  if (!gaps) return fail(gaps.error());
  manifest.expected_gap_count = *gaps;
  auto settled = json::required<bool>(value, "uploads_settled", json::read_bool);
  if (!settled) return fail(settled.error());
  manifest.uploads_settled = *settled;
  auto capture = json::optional<CaptureSummary>(value, "capture", decode_summary);
  if (!capture) return fail(capture.error());
  manifest.capture = std::move(*capture);
  return manifest;
}

Result<std::array<std::uint64_t, 3>> read_counters(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "an array of length 3"));
  // The length is settled before the loop indexes the array, so [1,2] fails with "invalid length
  // 2" and value[2] is never touched.
  if (value.size() != 3)
    return fail("invalid length {}, expected an array of length 3", value.size());
  std::array<std::uint64_t, 3> counters{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto number = json::read_u64(value[i]);
    if (!number) return fail(std::move(number.error()));
    counters[i] = *number;
  }
  return counters;
}

// True for empty text, so callers must fix the length first. The lambda takes unsigned char
// because isxdigit is undefined for the negative values that a plain char can hold.
bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The groups are 8, 4, 4, 4 and 12 digits: 32 digits and 4 hyphens make 36. The size check comes
// first because the indexing below reads up to position 23 and the last group starts at 24.
bool is_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i : {8U, 13U, 18U, 23U}) {
    if (text[i] != '-') return false;
  }
  return is_hex(text.substr(0, 8)) && is_hex(text.substr(9, 4)) && is_hex(text.substr(14, 4)) &&
         is_hex(text.substr(19, 4)) && is_hex(text.substr(24, 12));
}

bool contains(const std::vector<std::int64_t>& list, std::int64_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// An absent count ranks below every number.
std::optional<std::uint64_t> larger_count(std::optional<std::uint64_t> stored,
                                          std::optional<std::int64_t> fresh) {
  // A negative count is ignored like an absent one. Cast to unsigned, -1 would become the largest
  // possible number, and since counts never go down it would stay for good.
  if (!fresh || *fresh < 0) return stored;
  const auto value = static_cast<std::uint64_t>(*fresh);
  if (!stored) return value;
  // A stored 12 and a fresh 3 give 12; no stored count and a fresh 0 give 0, which is different
  // from unknown.
  return std::max(*stored, value);
}

}  // namespace

// ---- encoding ---------------------------------------------------------------------------

OrderedJson to_json_value(const CaptureSummary& summary) {
  // The keys are written in the order of these assignments, so moving a line changes the file's
  // text. Reading is by name and does not depend on the order.
  OrderedJson value = OrderedJson::object();
  value["samples"] = summary.samples;
  value["requested_fps"] = json::value_or_null(summary.requested_fps);
  value["min_effective_fps"] = json::value_or_null(summary.min_effective_fps);
  value["max_effective_fps"] = json::value_or_null(summary.max_effective_fps);
  value["capture_dropped_frames"] = summary.capture_dropped_frames;
  value["encoder_dropped_frames"] = summary.encoder_dropped_frames;
  value["skipped_frames"] = summary.skipped_frames;
  return value;
}

OrderedJson to_json_value(const SessionManifest& manifest) {
  OrderedJson value = OrderedJson::object();
  value["session_id"] = manifest.session_id;
  value["started_at"] = manifest.started_at;
  value["ended_at"] = json::value_or_null(manifest.ended_at);
  value["duration_ms"] = json::value_or_null(manifest.duration_ms);
  value["finalized"] = manifest.finalized;
  value["expected_video_ids"] = json::value_or_null(manifest.expected_video_ids);
  value["expected_input_count"] = json::value_or_null(manifest.expected_input_count);
  value["expected_gap_count"] = json::value_or_null(manifest.expected_gap_count);
  value["uploads_settled"] = manifest.uploads_settled;
  // Both branches must have one type, hence the explicit OrderedJson around the null.
  value["capture"] = manifest.capture ? to_json_value(*manifest.capture) : OrderedJson(nullptr);
  return value;
}

// The last three keys are always written, although decode accepts a file without them.
OrderedJson to_json_value(const StoredSession& session) {
  OrderedJson value = OrderedJson::object();
  value["user_id"] = session.user_id;
  value["process_id"] = session.process_id;
  value["manifest"] = to_json_value(session.manifest);
  value["last_counters"] = session.last_counters;
  value["missing_files"] = session.missing_files;
  value["acknowledged"] = session.acknowledged;
  return value;
}

std::string encode(const StoredSession& session) {
  return json::dump_compact(to_json_value(session));
}

Result<StoredSession> decode(std::string_view text) {
  // The strict parser is what refuses repeated keys and trailing text; the field checks below
  // could not notice either.
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::move(parsed.error()));
  const Json& value = *parsed;
  if (auto checked = require_struct(value, "StoredSession"); !checked) return fail(checked.error());
  StoredSession session;
  auto user_id = json::required<std::string>(value, "user_id", json::read_string);
  if (!user_id) return fail(user_id.error());
  session.user_id = std::move(*user_id);
  auto process_id = json::required<std::uint32_t>(value, "process_id", json::read_u32);
  if (!process_id) return fail(process_id.error());
  session.process_id = *process_id;
  auto manifest = json::required<SessionManifest>(value, "manifest", decode_manifest);
  if (!manifest) return fail(manifest.error());
  session.manifest = std::move(*manifest);
  auto counters =
      json::optional<std::array<std::uint64_t, 3>>(value, "last_counters", read_counters);
  if (!counters) return fail(counters.error());
  // Two layers again: the first dereference opens the Result, the second the optional. With the
  // key absent, the zeros from the struct's initialiser stay, and the same goes for the empty
  // missing_files below.
  if (*counters) session.last_counters = **counters;
  auto missing = json::optional<std::vector<std::int64_t>>(value, "missing_files", read_i64_list);
  if (!missing) return fail(missing.error());
  if (*missing) session.missing_files = std::move(**missing);
  auto acknowledged = json::optional<bool>(value, "acknowledged", json::read_bool);
  if (!acknowledged) return fail(acknowledged.error());
  session.acknowledged = acknowledged->value_or(false);
  return session;
}

std::string session_timestamp(std::chrono::system_clock::time_point time) {
  return time::format_rfc3339_shortest(std::chrono::time_point_cast<std::chrono::nanoseconds>(time),
                                       time::UtcSuffix::PlusZero);
}

// The accepted forms consist of hex digits, hyphens, braces and the fixed prefix, with no slash or
// dot among them. path relies on this when it makes a file name of the id.
bool is_session_id(std::string_view text) {
  constexpr std::string_view urn_prefix = "urn:uuid:";
  if (text.starts_with(urn_prefix)) return is_hyphenated(text.substr(urn_prefix.size()));
  // 38 is the 36 characters of the hyphenated form plus two braces. Text of that length without
  // braces falls through to is_hyphenated, which refuses it by length.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return is_hyphenated(text.substr(1, 36));
  if (text.size() == 32) return is_hex(text);
  return is_hyphenated(text);
}

// ---- the lock ---------------------------------------------------------------------------

FileLock::Guard::Guard(FileLock& owner, std::unique_lock<std::mutex> lock)
    : owner_(&owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

// The body runs before lock_ is destroyed, so poisoned_ is written while the mutex is still held.
// A moved-from Guard owns nothing and returns at once. Comparing with the count at entry, not with
// zero, matters for a Guard taken during unwinding: count 1 at entry and 1 at exit is a normal
// release.
FileLock::Guard::~Guard() {
  if (!lock_.owns_lock()) return;
  // Leaving by an exception means the holder's work stopped half-way.
  if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
}

Result<FileLock::Guard> FileLock::lock() {
  std::unique_lock<std::mutex> held(mutex_);
  // The flag may be looked at only with the mutex held. On failure `held` goes out of scope and
  // gives the mutex back, so later callers get the same error instead of waiting.
  if (poisoned_) return fail(std::string(POISONED_LOCK));
  return Guard(*this, std::move(held));
}

// ---- files ------------------------------------------------------------------------------

Result<std::filesystem::path> directory() {
  auto home = fs::home_dir();
  if (!home) return fail("Missing home directory");
  return *home / ".screenpipe" / "recording-sessions";
}

Result<std::filesystem::path> path(std::string_view session_id) {
  if (!is_session_id(session_id)) return fail("Invalid recording session ID");
  auto dir = directory();
  if (!dir) return fail(std::move(dir.error()));
  // The text is not normalised: the hyphenated and the 32-digit spelling of one UUID name two
  // different files.
  return *dir / (std::string(session_id) + ".json");
}

Result<StoredSession> read(std::string_view session_id) {
  auto file = path(session_id);
  if (!file) return fail(std::move(file.error()));
  // Read under FILE_LOCK, which the exit waits for: a FIFO in a session file's place must
  // not hold it, nor a device fill memory. Either is an unreadable session file.
  auto text = fs::read_state_file(*file);
  if (!text) return fail("Failed to read {}: {}", file->string(), text.error());
  // Unlike the failure above, a decoding error is passed on without the file's path.
  return decode(*text);
}

Result<void> save(const StoredSession& session) {
  // The id is checked before any directory is made, so a refused save leaves the disk untouched.
  // The file is named by the id inside the manifest, so changing that field makes save write
  // another file.
  auto file = path(session.manifest.session_id);
  if (!file) return fail(std::move(file.error()));
  // Owner-only whatever the umask: the session files describe what was captured.
  if (auto made = fs::create_owner_only_dirs(file->parent_path()); !made) return made;
  return write_durably(*file, encode(session));
}

bool refresh_inventory(StoredSession& session) {
  auto inventory = db_reader::session_health_inventory(session.manifest.session_id);
  // Returning before the first change is what keeps the session exactly as it was.
  if (!inventory) {
    observability::log_warn(LOG_TARGET,
                            "Session inventory unavailable; completion stays unknown: {}",
                            inventory.error());
    return false;
  }
  SessionManifest& manifest = session.manifest;
  std::vector<std::int64_t> expected =
      manifest.expected_video_ids.value_or(std::vector<std::int64_t>{});

  // The current inventory decides for the chunks it lists; a missing file it no longer
  // lists stays recorded.
  std::erase_if(session.missing_files,
                [&](std::int64_t id) { return contains(inventory->video_ids, id); });
  // Dropping the listed ids first also prevents repeats. With {7,4} stored, 7 and 9 listed and 9
  // missing, the step above leaves {4} and this one gives {4,9}: 7 is back on disk, and 4 is
  // unlisted and so kept.
  session.missing_files.insert(session.missing_files.end(), inventory->missing_video_ids.begin(),
                               inventory->missing_video_ids.end());

  expected.insert(expected.end(), inventory->video_ids.begin(), inventory->video_ids.end());
  // std::unique removes only neighbouring repeats, so the sort must come first: {4,9} plus {7,9}
  // becomes {4,7,9,9} and then {4,7,9}.
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  // After one successful merge the list is present even when it is empty, so the manifest then
  // says [] instead of null.
  manifest.expected_video_ids = std::move(expected);

  manifest.expected_input_count =
      larger_count(manifest.expected_input_count, inventory->input_count);
  manifest.expected_gap_count = larger_count(manifest.expected_gap_count, inventory->gap_count);
  return true;
}

// A single open chunk decides the answer. Ids recorded as missing are tested before the upload
// entries, because a file that is gone may never have got an entry.
bool upload_settled(const std::optional<std::vector<std::int64_t>>& expected_video_ids,
                    const std::vector<std::int64_t>& missing_files,
                    const media_state::RecordingUploadEntries& entries) {
  if (!expected_video_ids) return true;
  for (std::int64_t id : *expected_video_ids) {
    if (contains(missing_files, id)) continue;
    // Entries are keyed by kind and id, "video:5" for chunk 5, so an "audio:5" entry does not
    // count for it.
    auto entry = entries.find(fmt::format("video:{}", id));
    if (entry == entries.end()) return false;
    const auto& upload = entry->second;
    if (upload.status == media_state::UploadStatus::Uploaded) continue;
    // A failure with 1 or 2 attempts falls through to false, as does each status other than
    // Uploaded.
    if (upload.status == media_state::UploadStatus::Failed && upload.attempts >= 3) continue;
    return false;
  }
  return true;
}

Result<std::set<std::string>> manifest_ids() {
  auto dir = directory();
  if (!dir) return fail(std::move(dir.error()));
  std::error_code error;
  // A directory that does not exist is not an error for this call, which keeps "no sessions yet"
  // apart from "could not look".
  const bool exists = std::filesystem::exists(*dir, error);
  if (error) return fail(error.message());
  std::set<std::string> ids;
  if (!exists) return ids;

  std::filesystem::directory_iterator it(*dir, error);
  if (error) return fail(error.message());
  // The error-code form of increment avoids an exception here, which would break FILE_LOCK for
  // callers that hold it.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    const auto& entry_path = it->path();
    const std::string extension = entry_path.extension().string();
    if (extension == ".json" || extension == ".corrupt") {
      const std::string stem = entry_path.stem().string();
      // Files with other names are passed over, so a stray "not-a-uuid.json" never counts as an
      // unreadable session.
      if (utf8::is_valid(stem) && is_session_id(stem)) {
        bool twin = false;
        if (extension == ".corrupt") {
          twin = std::filesystem::exists(*dir / (stem + ".json"), error);
          if (error) return fail(error.message());
        }
        if (!twin) ids.insert(stem);
      }
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop as a normal
  // finish would. Without this check a partial set would pass for the complete one.
  if (error) return fail(error.message());
  return ids;
}

// The outer Result fails when the check could not be made at all, through a broken lock or an
// unlistable directory; the inner optional carries the finding.
Result<std::optional<std::string>> recovery_error() {
  auto guard = FILE_LOCK.lock();
  if (!guard) return fail(std::move(guard.error()));
  auto ids = manifest_ids();
  if (!ids) return fail(std::move(ids.error()));
  for (const auto& id : *ids) {
    // A lone "<id>.corrupt" ends up here too: read looks for "<id>.json", finds none and fails.
    // The first unreadable record settles the answer, so the rest are not read.
    if (!read(id)) return std::optional<std::string>(std::string(UNREADABLE_SESSION_MESSAGE));
  }
  return std::optional<std::string>{};
}

Result<std::vector<std::string>> sessions_awaiting_input_inventory() {
  auto guard = FILE_LOCK.lock();
  if (!guard) return fail(std::move(guard.error()));
  auto ids = manifest_ids();
  if (!ids) return fail(std::move(ids.error()));
  std::vector<std::string> awaiting;
  for (const auto& id : *ids) {
    auto stored = read(id);
    // An unreadable record counts as not ended, since nothing shows that its inventory was taken.
    // The order of the test matters: `stored` may be dereferenced only once it is known to hold a
    // value.
    if (!stored || !stored->manifest.ended_at) awaiting.push_back(id);
  }
  return awaiting;
}

}  // namespace framewell::sync::session_health
