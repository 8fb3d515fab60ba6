#include "sync/media/upload_state.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/state_file.h"
#include "base/time.h"
#include "base/write_durably.h"

namespace framewell::sync::media_state {

namespace {

using json::Json;
using json::OrderedJson;

constexpr std::size_t HASH_PIECE_BYTES = 8'192;
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > U64_MAX - a ? U64_MAX : a + b;
}
std::uint32_t one_more(std::uint32_t attempts) {
  return attempts == U32_MAX ? attempts : attempts + 1;
}
std::uint32_t one_less(std::uint32_t attempts) {
  return attempts == 0 ? 0 : attempts - 1;
}

constexpr std::array<std::pair<UploadStatus, std::string_view>, 5> STATUS_TEXTS{{
    {UploadStatus::Pending, "pending"},
    {UploadStatus::Uploading, "uploading"},
    {UploadStatus::UploadedPendingConfirmation, "uploaded_pending_confirmation"},
    {UploadStatus::Uploaded, "uploaded"},
    {UploadStatus::Failed, "failed"},
}};

// ---- reading ------------------------------------------------------------------------------

// Any violation of the file's shape: the whole file is given up.
struct Rejected {};

template <typename T>
T must(Result<T> value) {
  if (!value) throw Rejected{};
  return std::move(*value);
}

const Json& required_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw Rejected{};
  return *it;
}

template <typename T>
std::optional<T> optional_member(const Json& object, const char* name,
                                 Result<T> (*reader)(const Json&)) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return must(reader(*it));
}

UploadStatus read_status(const Json& value) {
  const std::string text = must(json::read_string(value));
  for (const auto& [status, name] : STATUS_TEXTS)
    if (name == text) return status;
  throw Rejected{};
}

RecordingChunkKind read_kind(const Json& value) {
  const std::string text = must(json::read_string(value));
  if (text == "video") return RecordingChunkKind::Video;
  if (text == "audio") return RecordingChunkKind::Audio;
  throw Rejected{};
}

FrameImageSourceType read_source_type(const Json& value) {
  const std::string text = must(json::read_string(value));
  if (text == "snapshot") return FrameImageSourceType::Snapshot;
  if (text == "preview") return FrameImageSourceType::Preview;
  throw Rejected{};
}

bool read_deleted(const Json& entry) {
  auto it = entry.find("local_file_deleted");
  return it == entry.end() ? false : must(json::read_bool(*it));
}

RecordingUploadEntry read_recording_entry(const Json& entry) {
  if (!entry.is_object()) throw Rejected{};
  RecordingUploadEntry read;
  read.kind = read_kind(required_member(entry, "kind"));
  read.local_chunk_id = must(json::read_i64(required_member(entry, "local_chunk_id")));
  read.status = read_status(required_member(entry, "status"));
  read.local_file_deleted = read_deleted(entry);
  read.object_key = optional_member(entry, "object_key", json::read_string);
  read.size_bytes = must(json::read_u64(required_member(entry, "size_bytes")));
  read.sha256 = optional_member(entry, "sha256", json::read_string);
  read.time_start = optional_member(entry, "time_start", json::read_f64);
  read.time_end = optional_member(entry, "time_end", json::read_f64);
  read.duration = optional_member(entry, "duration", json::read_f64);
  read.fps = optional_member(entry, "fps", json::read_f64);
  read.device_name = optional_member(entry, "device_name", json::read_string);
  read.content_type = optional_member(entry, "content_type", json::read_string);
  read.attempts = must(json::read_u32(required_member(entry, "attempts")));
  read.last_error = optional_member(entry, "last_error", json::read_string);
  read.completed_at = optional_member(entry, "completed_at", json::read_string);
  return read;
}

ImageUploadEntry read_image_entry(const Json& entry) {
  if (!entry.is_object()) throw Rejected{};
  ImageUploadEntry read;
  read.local_frame_id = must(json::read_i64(required_member(entry, "local_frame_id")));
  read.source_type = read_source_type(required_member(entry, "source_type"));
  read.status = read_status(required_member(entry, "status"));
  read.local_file_deleted = read_deleted(entry);
  read.object_key = optional_member(entry, "object_key", json::read_string);
  read.size_bytes = must(json::read_u64(required_member(entry, "size_bytes")));
  read.sha256 = optional_member(entry, "sha256", json::read_string);
  read.source_path = optional_member(entry, "source_path", json::read_string);
  read.timestamp = must(json::read_string(required_member(entry, "timestamp")));
  read.device_name = optional_member(entry, "device_name", json::read_string);
  read.frame_name = optional_member(entry, "frame_name", json::read_string);
  read.content_type = optional_member(entry, "content_type", json::read_string);
  read.attempts = must(json::read_u32(required_member(entry, "attempts")));
  read.last_error = optional_member(entry, "last_error", json::read_string);
  read.completed_at = optional_member(entry, "completed_at", json::read_string);
  return read;
}

RetiredUploads read_retired(const Json& document, const char* name) {
  auto it = document.find(name);
  if (it == document.end()) return {};
  if (!it->is_object()) throw Rejected{};
  RetiredUploads read;
  read.synced = must(json::read_u64(required_member(*it, "synced")));
  read.uploaded_bytes = must(json::read_u64(required_member(*it, "uploaded_bytes")));
  return read;
}

// Parses the document, refusing a key named twice in the top-level object and in the
// entries, while a repeated entry key inside a map (depth 2) keeps the last entry.
std::optional<Json> parse_document(std::string_view text) {
  constexpr std::size_t MAP_DEPTH = 2;
  auto document = json::parse_strict_except_at_depth(text, MAP_DEPTH);
  if (!document) return std::nullopt;
  return std::move(*document);
}

// ---- the last file seen -------------------------------------------------------------------

// The text `load` last read or `save` last wrote, with the state it reads as. Users load
// the file again and again (the sync pass several times, the cleanup every 30 s), and with
// a month of entries a parse costs tens of milliseconds. While the file holds exactly these
// bytes a parse could only give this state again, so a copy of it is handed out instead;
// any other byte on disk means a parse.
struct LastSeen {
  std::string text;
  RecordingUploadState state;
};

std::mutex last_seen_mutex;
std::optional<LastSeen> last_seen;

std::optional<RecordingUploadState> seen_before(std::string_view text) {
  std::lock_guard lock(last_seen_mutex);
  if (!last_seen || last_seen->text != text) return std::nullopt;
  return last_seen->state;
}

void remember(std::string text, const RecordingUploadState& state) {
  std::lock_guard lock(last_seen_mutex);
  last_seen = LastSeen{std::move(text), state};
}

void forget_last_seen() {
  std::lock_guard lock(last_seen_mutex);
  last_seen.reset();
}

bool finite_or_absent(const std::optional<double>& value) {
  return !value || std::isfinite(*value);
}

// Whether the saved text reads back as this very state: a number that is not finite is
// written as null and reads back absent.
bool reads_back_unchanged(const RecordingUploadState& state) {
  for (const auto& [key, entry] : state.uploads) {
    if (!finite_or_absent(entry.time_start) || !finite_or_absent(entry.time_end) ||
        !finite_or_absent(entry.duration) || !finite_or_absent(entry.fps))
      return false;
  }
  return true;
}

// ---- writing ------------------------------------------------------------------------------

template <typename T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson to_json(const RecordingUploadEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = types::to_text(entry.kind);
  out["local_chunk_id"] = entry.local_chunk_id;
  out["status"] = to_text(entry.status);
  out["local_file_deleted"] = entry.local_file_deleted;
  out["object_key"] = or_null(entry.object_key);
  out["size_bytes"] = entry.size_bytes;
  out["sha256"] = or_null(entry.sha256);
  out["time_start"] = or_null(entry.time_start);
  out["time_end"] = or_null(entry.time_end);
  out["duration"] = or_null(entry.duration);
  out["fps"] = or_null(entry.fps);
  out["device_name"] = or_null(entry.device_name);
  out["content_type"] = or_null(entry.content_type);
  out["attempts"] = entry.attempts;
  out["last_error"] = or_null(entry.last_error);
  out["completed_at"] = or_null(entry.completed_at);
  return out;
}

OrderedJson to_json(const ImageUploadEntry& entry) {
  OrderedJson out = OrderedJson::object();
  out["local_frame_id"] = entry.local_frame_id;
  out["source_type"] = types::to_text(entry.source_type);
  out["status"] = to_text(entry.status);
  out["local_file_deleted"] = entry.local_file_deleted;
  out["object_key"] = or_null(entry.object_key);
  out["size_bytes"] = entry.size_bytes;
  out["sha256"] = or_null(entry.sha256);
  out["source_path"] = or_null(entry.source_path);
  out["timestamp"] = entry.timestamp;
  out["device_name"] = or_null(entry.device_name);
  out["frame_name"] = or_null(entry.frame_name);
  out["content_type"] = or_null(entry.content_type);
  out["attempts"] = entry.attempts;
  out["last_error"] = or_null(entry.last_error);
  out["completed_at"] = or_null(entry.completed_at);
  return out;
}

OrderedJson to_json(const RetiredUploads& retired) {
  OrderedJson out = OrderedJson::object();
  out["synced"] = retired.synced;
  out["uploaded_bytes"] = retired.uploaded_bytes;
  return out;
}

void refresh_from(RecordingUploadEntry& entry, const LocalRecordingChunk& chunk) {
  if (chunk.size_bytes) entry.size_bytes = *chunk.size_bytes;
  entry.sha256 = chunk.sha256;
  entry.time_start = chunk.time_start;
  entry.time_end = chunk.time_end;
  entry.duration = chunk.duration;
  entry.fps = chunk.fps;
  entry.device_name = chunk.device_name;
  entry.content_type = chunk.content_type;
}

template <typename Entry>
void requeue(Entry& entry) {
  entry.status = UploadStatus::Pending;
  entry.attempts = 0;
  entry.object_key.reset();
  entry.completed_at.reset();
}

template <typename Map>
UploadAggregate aggregate_of(const Map& map, bool skip_deleted_pending,
                             const RetiredUploads& retired) {
  UploadAggregate total;
  total.synced = retired.synced;
  total.uploaded_bytes = retired.uploaded_bytes;
  for (const auto& [key, entry] : map) {
    if (entry.status == UploadStatus::Uploaded) {
      total.synced = saturating_add(total.synced, 1);
      total.uploaded_bytes = saturating_add(total.uploaded_bytes, entry.size_bytes);
      continue;
    }
    if (skip_deleted_pending && entry.local_file_deleted) continue;
    total.pending = saturating_add(total.pending, 1);
    total.pending_bytes = saturating_add(total.pending_bytes, entry.size_bytes);
    if (entry.last_error) total.last_error = entry.last_error;
  }
  return total;
}

// A recording entry marked deleted counts as uploaded or not at all; an image entry only
// when it is uploaded, since the image counts take every other one as pending.
bool counts_only_if_uploaded(const RecordingUploadEntry& entry) {
  return entry.local_file_deleted;
}
bool counts_only_if_uploaded(const ImageUploadEntry& entry) {
  return entry.local_file_deleted && entry.status == UploadStatus::Uploaded;
}

std::int64_t row_id(const RecordingUploadEntry& entry) {
  return entry.local_chunk_id;
}
std::int64_t row_id(const ImageUploadEntry& entry) {
  return entry.local_frame_id;
}

}  // namespace

std::string_view to_text(UploadStatus status) {
  for (const auto& [value, name] : STATUS_TEXTS)
    if (value == status) return name;
  return "pending";
}

void write_recording_counters(types::PersistedSyncState& state, const UploadAggregate& uploads) {
  state.recording_uploads_synced = uploads.synced;
  state.recording_uploads_pending = uploads.pending;
  state.recording_upload_pending_bytes = uploads.pending_bytes;
  state.recording_upload_uploaded_bytes = uploads.uploaded_bytes;
  state.last_media_upload_error = uploads.last_error;
}

void write_image_counters(types::PersistedSyncState& state, const UploadAggregate& images) {
  state.image_uploads_synced = images.synced;
  state.image_uploads_pending = images.pending;
  state.image_upload_pending_bytes = images.pending_bytes;
  state.image_upload_uploaded_bytes = images.uploaded_bytes;
  state.last_image_upload_error = images.last_error;
}

std::string recording_key(RecordingChunkKind kind, std::int64_t local_id) {
  return fmt::format("{}:{}", types::to_text(kind), local_id);
}

std::string image_key(std::int64_t frame_id, FrameImageSourceType source_type) {
  return fmt::format("image:{}:{}", frame_id, types::to_text(source_type));
}

Result<std::filesystem::path> state_path() {
  auto home = fs::home_dir();
  if (!home) return fail("Could not determine home directory");
  return *home / ".screenpipe" / "velto-recording-upload-state.json";
}

std::optional<RecordingUploadState> RecordingUploadState::parse(std::string_view text) {
  auto document = parse_document(text);
  if (!document || !document->is_object()) return std::nullopt;
  try {
    RecordingUploadState state;
    state.schema_version = 0;
    if (auto version = document->find("schema_version"); version != document->end())
      state.schema_version = must(json::read_u32(*version));
    if (auto uploads = document->find("uploads"); uploads != document->end()) {
      if (!uploads->is_object()) return std::nullopt;
      for (const auto& [key, entry] : uploads->items())
        state.uploads.insert_or_assign(key, read_recording_entry(entry));
    }
    if (auto images = document->find("image_uploads"); images != document->end()) {
      if (!images->is_object()) return std::nullopt;
      for (const auto& [key, entry] : images->items())
        state.image_uploads.insert_or_assign(key, read_image_entry(entry));
    }
    state.retired_uploads = read_retired(*document, "retired_uploads");
    state.retired_image_uploads = read_retired(*document, "retired_image_uploads");
    return state;
  } catch (const Rejected&) {
    return std::nullopt;
  }
}

Result<RecordingUploadState> RecordingUploadState::load() {
  auto path = state_path();
  if (!path) return RecordingUploadState{};
  auto text = fs::read_state_file_if_present(*path, fs::STATE_FILE_NO_SIZE_LIMIT);
  if (!text) return fail("Failed to read media upload state {}: {}", path->string(), text.error());
  if (!*text) return RecordingUploadState{};
  if (auto known = seen_before(**text)) return std::move(*known);
  RecordingUploadState state;
  try {
    // The parser refuses text that is not UTF-8.
    state = parse(**text).value_or(RecordingUploadState{});
  } catch (const std::bad_alloc&) {
    return fail("Failed to read media upload state {}: too large to hold in memory",
                path->string());
  }
  remember(std::move(**text), state);
  return state;
}

std::string RecordingUploadState::serialize() const {
  // What OrderedJson's dump(2) of the whole document writes, put together here: an ordered
  // object finds a key by walking its members, so building the maps as such objects costs
  // the square of the number of entries.
  std::string out;
  nlohmann::detail::serializer<OrderedJson> writer(
      nlohmann::detail::output_adapter<char, std::string>(out), ' ');
  const auto key_at = [&](std::string_view key, unsigned indent) {
    out.append(indent, ' ');
    writer.dump(OrderedJson(key), /*pretty_print=*/false, /*ensure_ascii=*/false, 0);
    out += ": ";
  };
  const auto map_at = [&](std::string_view name, const auto& map) {
    out += ",\n";
    key_at(name, 2);
    if (map.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, entry] : map) {
      if (!first) out += ",\n";
      first = false;
      key_at(key, 4);
      writer.dump(to_json(entry), /*pretty_print=*/true, /*ensure_ascii=*/false, 2, 4);
    }
    out += "\n  }";
  };
  const auto retired_at = [&](std::string_view name, const RetiredUploads& retired) {
    if (retired.empty()) return;
    out += ",\n";
    key_at(name, 2);
    writer.dump(to_json(retired), /*pretty_print=*/true, /*ensure_ascii=*/false, 2, 2);
  };
  out += "{\n";
  key_at("schema_version", 2);
  out += std::to_string(schema_version);
  map_at("uploads", uploads);
  map_at("image_uploads", image_uploads);
  retired_at("retired_uploads", retired_uploads);
  retired_at("retired_image_uploads", retired_image_uploads);
  out += "\n}";
  return out;
}

Result<void> RecordingUploadState::save() const {
  auto path = state_path();
  if (!path) return fail(std::move(path.error()));
  const auto directory = path->parent_path();
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error)
    return fail("Failed to create media upload state directory {}: {}", directory.string(),
                error.message());
  std::string bytes;
  try {
    bytes = serialize();
  } catch (const std::exception& failure) {
    return fail("Failed to serialize media upload state: {}", failure.what());
  }
  if (auto written = write_durably(*path, bytes); !written)
    return fail("Failed to write media upload state {}: {}", path->string(), written.error());
  if (reads_back_unchanged(*this)) {
    remember(std::move(bytes), *this);
  } else {
    forget_last_seen();
  }
  return {};
}

Result<void> RecordingUploadState::reset() {
  return RecordingUploadState{}.save();
}

bool RecordingUploadState::migrate_to_current_schema() {
  if (schema_version > MEDIA_UPLOAD_STATE_SCHEMA_VERSION) return false;
  bool changed = false;
  if (schema_version <= 2) {
    for (auto& [key, entry] : image_uploads) {
      if (entry.source_type != FrameImageSourceType::Snapshot ||
          entry.status == UploadStatus::Uploaded)
        continue;
      requeue(entry);
      entry.last_error.reset();
      entry.sha256.reset();
    }
    changed = true;
  }
  if (schema_version == 3) changed = true;
  for (auto& [key, entry] : uploads) {
    if (entry.status != UploadStatus::UploadedPendingConfirmation) continue;
    requeue(entry);
    entry.last_error.reset();
    changed = true;
  }
  schema_version = MEDIA_UPLOAD_STATE_SCHEMA_VERSION;
  return changed;
}

bool RecordingUploadState::reset_failed_uploads_for_manual_retry() {
  bool changed = false;
  auto reset_failed = [&](auto& map) {
    for (auto& [key, entry] : map) {
      if (entry.status != UploadStatus::Failed || entry.local_file_deleted) continue;
      requeue(entry);
      changed = true;
    }
  };
  reset_failed(uploads);
  reset_failed(image_uploads);
  return changed;
}

RecordingUploadEntry& RecordingUploadState::entry_for(RecordingChunkKind kind,
                                                      std::int64_t local_id) {
  auto [it, created] = uploads.try_emplace(recording_key(kind, local_id));
  if (created) {
    it->second.kind = kind;
    it->second.local_chunk_id = local_id;
  }
  return it->second;
}

RecordingUploadEntry& RecordingUploadState::entry_for(const LocalRecordingChunk& chunk) {
  auto [it, created] = uploads.try_emplace(recording_key(chunk.kind, chunk.id));
  if (created) {
    it->second.kind = chunk.kind;
    it->second.local_chunk_id = chunk.id;
    refresh_from(it->second, chunk);
  }
  return it->second;
}

void RecordingUploadState::ensure_entry(const LocalRecordingChunk& chunk) {
  refresh_from(entry_for(chunk), chunk);
}

void RecordingUploadState::begin_upload(const LocalRecordingChunk& chunk) {
  RecordingUploadEntry& entry = entry_for(chunk);
  if (entry.status != UploadStatus::Uploading) entry.attempts = one_more(entry.attempts);
  entry.status = UploadStatus::Uploading;
  entry.local_file_deleted = false;
  entry.object_key.reset();
  entry.last_error.reset();
  entry.completed_at.reset();
  refresh_from(entry, chunk);
}

void RecordingUploadState::defer_upload(RecordingChunkKind kind, std::int64_t local_id,
                                        std::string message) {
  RecordingUploadEntry& entry = entry_for(kind, local_id);
  if (entry.status == UploadStatus::Uploading) entry.attempts = one_less(entry.attempts);
  entry.status = UploadStatus::Pending;
  entry.local_file_deleted = false;
  entry.object_key.reset();
  entry.last_error = std::move(message);
  entry.completed_at.reset();
}

void RecordingUploadState::mark_failed(RecordingChunkKind kind, std::int64_t local_id,
                                       std::string error) {
  RecordingUploadEntry& entry = entry_for(kind, local_id);
  if (entry.status != UploadStatus::Uploading) entry.attempts = one_more(entry.attempts);
  entry.status = UploadStatus::Failed;
  entry.local_file_deleted = false;
  entry.last_error = std::move(error);
}

void RecordingUploadState::mark_uploaded(RecordingChunkKind kind, std::int64_t local_id,
                                         std::string object_key) {
  RecordingUploadEntry& entry = entry_for(kind, local_id);
  entry.status = UploadStatus::Uploaded;
  entry.local_file_deleted = false;
  entry.object_key = std::move(object_key);
  entry.last_error.reset();
  entry.completed_at = completion_timestamp();
}

void RecordingUploadState::mark_local_file_deleted(RecordingChunkKind kind, std::int64_t local_id) {
  RecordingUploadEntry& entry = entry_for(kind, local_id);
  entry.status = UploadStatus::Failed;
  entry.local_file_deleted = true;
  entry.attempts = 0;
  entry.object_key.reset();
  entry.last_error.reset();
  entry.completed_at = completion_timestamp();
  entry.sha256.reset();
}

bool RecordingUploadState::should_upload(const LocalRecordingChunk& chunk) const {
  auto it = uploads.find(recording_key(chunk.kind, chunk.id));
  if (it == uploads.end()) return true;
  return !it->second.local_file_deleted && it->second.status != UploadStatus::Uploaded;
}

bool RecordingUploadState::can_retry(RecordingChunkKind kind, std::int64_t local_id,
                                     std::uint32_t limit) const {
  auto it = uploads.find(recording_key(kind, local_id));
  if (it == uploads.end()) return true;
  const RecordingUploadEntry& entry = it->second;
  if (entry.local_file_deleted) return false;
  if (entry.status == UploadStatus::Uploading) return true;
  if (entry.status == UploadStatus::Uploaded) return false;
  return entry.attempts < limit;
}

std::set<std::int64_t> RecordingUploadState::uploaded_ids_for_cleanup(
    RecordingChunkKind kind) const {
  std::set<std::int64_t> ids;
  for (const auto& [key, entry] : uploads) {
    if (entry.kind == kind && entry.status == UploadStatus::Uploaded && !entry.local_file_deleted)
      ids.insert(entry.local_chunk_id);
  }
  return ids;
}

std::vector<ImageUploadCleanupEntry> RecordingUploadState::uploaded_image_paths_for_cleanup()
    const {
  std::map<std::string, bool> all_uploaded;
  for (const auto& [key, entry] : image_uploads) {
    if (entry.local_file_deleted || !entry.source_path) continue;
    auto [it, created] = all_uploaded.try_emplace(*entry.source_path, true);
    it->second = it->second && entry.status == UploadStatus::Uploaded;
  }
  std::vector<ImageUploadCleanupEntry> offered;
  for (const auto& [key, entry] : image_uploads) {
    if (!entry.source_path) continue;
    auto it = all_uploaded.find(*entry.source_path);
    if (it == all_uploaded.end() || !it->second) continue;
    offered.push_back({key, *entry.source_path, entry.timestamp, entry.local_frame_id});
  }
  return offered;
}

bool RecordingUploadState::compact_deleted_recording_entries(const std::set<std::string>& keys) {
  bool changed = false;
  for (const auto& key : keys) {
    auto it = uploads.find(key);
    if (it == uploads.end() || it->second.status != UploadStatus::Uploaded) continue;
    RecordingUploadEntry& entry = it->second;
    entry.local_file_deleted = true;
    entry.object_key.reset();
    entry.sha256.reset();
    entry.time_start.reset();
    entry.time_end.reset();
    entry.duration.reset();
    entry.fps.reset();
    entry.device_name.reset();
    entry.content_type.reset();
    entry.last_error.reset();
    entry.attempts = 0;
    changed = true;
  }
  return changed;
}

bool RecordingUploadState::compact_deleted_image_entries(const std::set<std::string>& keys) {
  bool changed = false;
  for (const auto& key : keys) {
    auto it = image_uploads.find(key);
    if (it == image_uploads.end() || it->second.status != UploadStatus::Uploaded) continue;
    ImageUploadEntry& entry = it->second;
    entry.local_file_deleted = true;
    entry.object_key.reset();
    entry.sha256.reset();
    entry.source_path.reset();
    entry.device_name.reset();
    entry.frame_name.reset();
    entry.content_type.reset();
    entry.last_error.reset();
    entry.timestamp.clear();
    entry.attempts = 0;
    changed = true;
  }
  return changed;
}

MediaRowIds RecordingUploadState::rows_of_entries_with_files_gone() const {
  MediaRowIds rows;
  for (const auto& [key, entry] : uploads) {
    if (!counts_only_if_uploaded(entry)) continue;
    (entry.kind == RecordingChunkKind::Video ? rows.video_chunks : rows.audio_chunks)
        .insert(entry.local_chunk_id);
  }
  for (const auto& [key, entry] : image_uploads) {
    if (counts_only_if_uploaded(entry)) rows.frames.insert(entry.local_frame_id);
  }
  return rows;
}

std::size_t RecordingUploadState::drop_entries_without_rows(const MediaRowIds& rows_gone) {
  const auto drop = [](auto& map, RetiredUploads& retired, auto&& rows_of) {
    return std::erase_if(map, [&](const auto& item) {
      const auto& entry = item.second;
      if (!counts_only_if_uploaded(entry) || !rows_of(entry).contains(row_id(entry))) return false;
      if (entry.status == UploadStatus::Uploaded) {
        retired.synced = saturating_add(retired.synced, 1);
        retired.uploaded_bytes = saturating_add(retired.uploaded_bytes, entry.size_bytes);
      }
      return true;
    });
  };
  return drop(uploads, retired_uploads,
              [&](const RecordingUploadEntry& entry) -> const std::set<std::int64_t>& {
                return entry.kind == RecordingChunkKind::Video ? rows_gone.video_chunks
                                                               : rows_gone.audio_chunks;
              }) +
         drop(image_uploads, retired_image_uploads,
              [&](const ImageUploadEntry&) -> const std::set<std::int64_t>& {
                return rows_gone.frames;
              });
}

UploadAggregate RecordingUploadState::aggregate() const {
  return aggregate_of(uploads, /*skip_deleted_pending=*/true, retired_uploads);
}

UploadAggregate RecordingUploadState::image_aggregate() const {
  return aggregate_of(image_uploads, /*skip_deleted_pending=*/false, retired_image_uploads);
}

Result<std::string> read_file_sha256(const std::filesystem::path& path, std::stop_token stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail("Failed to open recording file {}: {}", path.string(), std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return fail("Failed to read recording file {}: SHA-256 is unavailable", path.string());
  std::array<unsigned char, HASH_PIECE_BYTES> piece{};
  for (;;) {
    if (stop.stop_requested())
      return fail("Stopped while reading recording file {}", path.string());
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read recording file {}: {}", path.string(), std::strerror(errno));
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  return ids::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string completion_timestamp() {
  return time::format_rfc3339_shortest(time::system_now(), time::UtcSuffix::PlusZero);
}

}  // namespace framewell::sync::media_state
