/*
 * Keeps the record of media uploads in a JSON file under the home directory's .screenpipe folder,
 * and lets callers reset it, retry failed uploads or bring it to the current schema. Operations
 * that change entries load the whole file, edit the JSON in memory and write it back only if
 * something changed; no copy is kept between calls. Loading checks the shape first, which is why
 * the later helpers can index both maps and read each entry's status without checks of their own.
 */
#include "sync/engine/media_state_interface.h"

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/write_durably.h"

namespace framewell::sync::media_state {

namespace {

using OrderedJson = json::OrderedJson;

// Comparing b with the room left above a avoids overflowing in the test itself. With a one below
// the maximum and b = 5, the room is 1, so the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// This only builds the path. The folder is created when the state is saved.
Result<std::filesystem::path> screenpipe_dir() {
  auto home = fs::home_dir();
  if (!home) return fail("Could not determine home directory");
  return *home / ".screenpipe";
}

// It carries the current version, so migrating a missing file finds nothing to change and writes
// nothing.
OrderedJson empty_state() {
  return OrderedJson{{"schema_version", MEDIA_UPLOAD_STATE_SCHEMA_VERSION},
                     {"uploads", OrderedJson::object()},
                     {"image_uploads", OrderedJson::object()}};
}

// A file that is missing, not JSON, or not shaped as the state reads as the empty state.
OrderedJson load_state(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return empty_state();
  auto parsed = json::parse_strict_ordered(*text);
  if (!parsed || !parsed->is_object()) return empty_state();
  OrderedJson state = std::move(*parsed);
  for (const char* map : {"uploads", "image_uploads"}) {
    // A missing map is filled in, while one of the wrong type makes the whole file read as empty.
    // The same goes for a single entry without a text status.
    if (!state.contains(map)) state[map] = OrderedJson::object();
    if (!state[map].is_object()) return empty_state();
    for (const auto& [key, entry] : state[map].items()) {
      if (!entry.is_object() || !entry.contains("status") || !entry["status"].is_string())
        return empty_state();
    }
  }
  // A missing version counts as 0, the oldest, so that migration will run. The default 0 is a
  // signed number, hence the second test; negative, fractional or non-numeric versions give the
  // empty state.
  const auto& version = state.value("schema_version", OrderedJson(0));
  if (!version.is_number_unsigned() &&
      !(version.is_number_integer() && version.get<long long>() >= 0))
    return empty_state();
  if (!state.contains("schema_version")) state["schema_version"] = 0;
  return state;
}

Result<void> save_state(const std::filesystem::path& path, const OrderedJson& state) {
  if (auto created = fs::create_owner_only_dirs(path.parent_path()); !created)
    return fail("Failed to create media upload state directory {}: {}", path.parent_path().string(),
                created.error());
  std::string bytes;
  // A failure in dump arrives as an exception and is turned into a Result here, like the other
  // failures of this function.
  try {
    bytes = state.dump(2);
  } catch (const std::exception& error) {
    return fail("Failed to serialize media upload state: {}", error.what());
  }
  if (auto written = write_durably(path, bytes); !written)
    return fail("Failed to write media upload state {}: {}", path.string(), written.error());
  return {};
}

// A missing, null or non-boolean field counts as not deleted. Entries marked deleted are not set
// back to pending by a manual retry.
bool is_deleted(const OrderedJson& entry) {
  auto it = entry.find("local_file_deleted");
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Restarts an entry from zero attempts with no object key. The old error text stays unless
// clear_error is set, so the last failure can still be shown.
void back_to_pending(OrderedJson& entry, bool clear_error) {
  entry["status"] = "pending";
  entry["attempts"] = 0;
  entry["object_key"] = nullptr;
  entry["completed_at"] = nullptr;
  if (clear_error) entry["last_error"] = nullptr;
}

bool migrate(OrderedJson& state) {
  const std::uint64_t version = state["schema_version"].get<std::uint64_t>();
  // A file from a newer schema is left as it is, and false keeps the caller from writing it back.
  if (version > MEDIA_UPLOAD_STATE_SCHEMA_VERSION) return false;
  // An older version alone counts as a change, because the new number has to be saved even if no
  // entry was touched.
  bool changed = version < MEDIA_UPLOAD_STATE_SCHEMA_VERSION;
  if (version <= 2) {
    for (auto& [key, entry] : state["image_uploads"].items()) {
      if (entry["status"] != "uploaded" && !is_deleted(entry)) back_to_pending(entry, true);
    }
  }
  // This step does not depend on the version, so it also runs on a file that is already current.
  for (auto& [key, entry] : state["uploads"].items()) {
    if (entry["status"] == "uploaded_pending_confirmation") {
      back_to_pending(entry, false);
      changed = true;
    }
  }
  state["schema_version"] = MEDIA_UPLOAD_STATE_SCHEMA_VERSION;
  return changed;
}

// Whatever is not "uploaded" counts as pending, failed images included. An uploaded image of 100
// bytes, a failed one of 40 and a pending one of 5 give synced 1 with 100 bytes and pending 2 with
// 45.
UploadAggregate image_aggregate(const OrderedJson& state) {
  UploadAggregate aggregate;
  for (const auto& [key, entry] : state["image_uploads"].items()) {
    const auto size_field = entry.value("size_bytes", OrderedJson(0));
    // A size that is missing or not an unsigned number adds 0 bytes, but the image itself is still
    // counted.
    const std::uint64_t size =
        size_field.is_number_unsigned() ? size_field.get<std::uint64_t>() : 0;
    if (entry["status"] == "uploaded") {
      aggregate.synced = saturating_add(aggregate.synced, 1);
      aggregate.uploaded_bytes = saturating_add(aggregate.uploaded_bytes, size);
      continue;
    }
    aggregate.pending = saturating_add(aggregate.pending, 1);
    aggregate.pending_bytes = saturating_add(aggregate.pending_bytes, size);
    auto error = entry.find("last_error");
    // Later entries overwrite earlier ones, so the error reported is the last one in file order
    // among images not yet uploaded.
    if (error != entry.end() && error->is_string())
      aggregate.last_error = error->get<std::string>();
  }
  return aggregate;
}

bool reset_failed_for_manual_retry(OrderedJson& state) {
  bool changed = false;
  for (const char* map : {"uploads", "image_uploads"}) {
    for (auto& [key, entry] : state[map].items()) {
      if (entry["status"] != "failed" || is_deleted(entry)) continue;
      back_to_pending(entry, false);
      changed = true;
    }
  }
  return changed;
}

class FileMediaUploadState final : public MediaUploadStateStore {
 public:
  Result<bool> reset_failed_uploads_for_manual_retry() override {
    auto path = state_path();
    if (!path) return fail(path.error());
    OrderedJson state = load_state(*path);
    // With nothing to retry the file is not written, and false tells the caller so.
    if (!reset_failed_for_manual_retry(state)) return false;
    if (auto saved = save_state(*path, state); !saved) return fail(saved.error());
    return true;
  }

  Result<void> reset() override {
    auto path = state_path();
    if (!path) return fail(path.error());
    // The old file is not read first, so a damaged one is replaced just the same.
    return save_state(*path, empty_state());
  }

  Result<SchemaMigration> migrate_to_current_schema() override {
    auto path = state_path();
    if (!path) return fail(path.error());
    OrderedJson state = load_state(*path);
    SchemaMigration outcome;
    outcome.changed = migrate(state);
    if (outcome.changed) {
      if (auto saved = save_state(*path, state); !saved) return fail(saved.error());
    }
    // Counting after the migration means the figures match the entries as they now stand.
    outcome.images = image_aggregate(state);
    return outcome;
  }

  Result<void> clear_preview_image_cache() override {
    auto dir = preview_image_dir();
    if (!dir) return fail(dir.error());
    std::error_code error;
    // A folder that does not exist is no error for remove_all, so clearing twice succeeds.
    std::filesystem::remove_all(*dir, error);
    if (error)
      return fail("Failed to clear preview image cache {}: {}", dir->string(), error.message());
    return {};
  }
};

}  // namespace

Result<std::filesystem::path> state_path() {
  auto dir = screenpipe_dir();
  if (!dir) return fail(dir.error());
  return *dir / "velto-recording-upload-state.json";
}

Result<std::filesystem::path> preview_image_dir() {
  auto dir = screenpipe_dir();
  if (!dir) return fail(dir.error());
  return *dir / "velto-preview-images";
}

// Failures are not reported: without a home directory or a readable file the result is empty. No
// migration happens here, so statuses are returned as stored.
RecordingUploadEntries load_recording_upload_entries() {
  RecordingUploadEntries entries;
  auto path = state_path();
  if (!path) return entries;
  const OrderedJson state = load_state(*path);
  for (const auto& [key, entry] : state["uploads"].items()) {
    RecordingUploadEntry read;
    read.status = entry["status"].get<std::string>();
    auto attempts = entry.find("attempts");
    // A count that is missing, negative or above 4294967295 is skipped, and the entry keeps its
    // default number of attempts.
    if (attempts != entry.end() && attempts->is_number_unsigned() &&
        attempts->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
      read.attempts = attempts->get<std::uint32_t>();
    entries.emplace(key, std::move(read));
  }
  return entries;
}

// The store has no fields of its own, so separate instances work on the same file.
std::shared_ptr<MediaUploadStateStore> file_media_upload_state() {
  return std::make_shared<FileMediaUploadState>();
}

}  // namespace framewell::sync::media_state
