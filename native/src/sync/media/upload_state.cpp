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
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/state_file.h"
#include "base/time.h"
#include "base/write_durably.h"
#include "observability/log.h"

namespace framewell::sync::media_state {

namespace {

using json::Json;
using json::OrderedJson;

constexpr std::size_t HASH_PIECE_BYTES = 8'192;
constexpr std::string_view LOG_TARGET = "framewell_poc_lib::sync::media_state";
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

// A value this version cannot read: the entry (or the file) holding it is not used as a state.
struct Rejected {};

template <typename T>
T must(Result<T> value) {
  if (!value) throw Rejected{};
  return std::move(*value);
}

// The readers of base/json take the sorted kind of value; an entry is read in its own order
// so that one this version cannot read is written back as it came.
template <typename T>
T read_leaf(const OrderedJson& value, Result<T> (*reader)(const Json&)) {
  return must(reader(Json(value)));
}

const OrderedJson& required_member(const OrderedJson& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) throw Rejected{};
  return *it;
}

template <typename T>
std::optional<T> optional_member(const OrderedJson& object, const char* name,
                                 Result<T> (*reader)(const Json&)) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return read_leaf(*it, reader);
}

UploadStatus read_status(const OrderedJson& value) {
  const std::string text = read_leaf(value, json::read_string);
  for (const auto& [status, name] : STATUS_TEXTS)
    if (name == text) return status;
  throw Rejected{};
}

RecordingChunkKind read_kind(const OrderedJson& value) {
  const std::string text = read_leaf(value, json::read_string);
  if (text == "video") return RecordingChunkKind::Video;
  if (text == "audio") return RecordingChunkKind::Audio;
  throw Rejected{};
}

FrameImageSourceType read_source_type(const OrderedJson& value) {
  const std::string text = read_leaf(value, json::read_string);
  if (text == "snapshot") return FrameImageSourceType::Snapshot;
  if (text == "preview") return FrameImageSourceType::Preview;
  throw Rejected{};
}

bool read_deleted(const OrderedJson& entry) {
  auto it = entry.find("local_file_deleted");
  return it == entry.end() ? false : read_leaf(*it, json::read_bool);
}

RecordingUploadEntry read_recording_entry(const OrderedJson& entry) {
  if (!entry.is_object()) throw Rejected{};
  RecordingUploadEntry read;
  read.kind = read_kind(required_member(entry, "kind"));
  read.local_chunk_id = read_leaf(required_member(entry, "local_chunk_id"), json::read_i64);
  read.status = read_status(required_member(entry, "status"));
  read.local_file_deleted = read_deleted(entry);
  read.object_key = optional_member(entry, "object_key", json::read_string);
  read.size_bytes = read_leaf(required_member(entry, "size_bytes"), json::read_u64);
  read.sha256 = optional_member(entry, "sha256", json::read_string);
  read.time_start = optional_member(entry, "time_start", json::read_f64);
  read.time_end = optional_member(entry, "time_end", json::read_f64);
  read.duration = optional_member(entry, "duration", json::read_f64);
  read.fps = optional_member(entry, "fps", json::read_f64);
  read.device_name = optional_member(entry, "device_name", json::read_string);
  read.content_type = optional_member(entry, "content_type", json::read_string);
  read.attempts = read_leaf(required_member(entry, "attempts"), json::read_u32);
  read.last_error = optional_member(entry, "last_error", json::read_string);
  read.completed_at = optional_member(entry, "completed_at", json::read_string);
  return read;
}

ImageUploadEntry read_image_entry(const OrderedJson& entry) {
  if (!entry.is_object()) throw Rejected{};
  ImageUploadEntry read;
  read.local_frame_id = read_leaf(required_member(entry, "local_frame_id"), json::read_i64);
  read.source_type = read_source_type(required_member(entry, "source_type"));
  read.status = read_status(required_member(entry, "status"));
  read.local_file_deleted = read_deleted(entry);
  read.object_key = optional_member(entry, "object_key", json::read_string);
  read.size_bytes = read_leaf(required_member(entry, "size_bytes"), json::read_u64);
  read.sha256 = optional_member(entry, "sha256", json::read_string);
  read.source_path = optional_member(entry, "source_path", json::read_string);
  read.timestamp = read_leaf(required_member(entry, "timestamp"), json::read_string);
  read.device_name = optional_member(entry, "device_name", json::read_string);
  read.frame_name = optional_member(entry, "frame_name", json::read_string);
  read.content_type = optional_member(entry, "content_type", json::read_string);
  read.attempts = read_leaf(required_member(entry, "attempts"), json::read_u32);
  read.last_error = optional_member(entry, "last_error", json::read_string);
  read.completed_at = optional_member(entry, "completed_at", json::read_string);
  return read;
}

RetiredUploads read_retired(const OrderedJson& value) {
  if (!value.is_object()) throw Rejected{};
  RetiredUploads read;
  read.synced = read_leaf(required_member(value, "synced"), json::read_u64);
  read.uploaded_bytes = read_leaf(required_member(value, "uploaded_bytes"), json::read_u64);
  return read;
}

// The indented text of a value as the file holds it `indent` spaces deep: dump's own form,
// every line after the first moved right. A line break inside a text is written escaped,
// so every break in the dump is one between lines.
void append_indented(std::string& out, const OrderedJson& value, std::size_t indent) {
  const std::string text = value.dump(2, ' ', /*ensure_ascii=*/false);
  out.reserve(out.size() + text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

// One value of the document, put together from the parser's events.
class ValueBuilder {
 public:
  bool building() const { return building_; }
  void begin() {
    root_ = OrderedJson();
    stack_.clear();
    key_twice_ = false;
    building_ = true;
  }
  // Whether the value is complete.
  bool value(OrderedJson value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      building_ = false;
      return true;
    }
    OrderedJson& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
    } else {
      parent[pending_key_] = std::move(value);
    }
    return false;
  }
  void open(OrderedJson container) {
    OrderedJson* placed = nullptr;
    if (stack_.empty()) {
      root_ = std::move(container);
      placed = &root_;
    } else if (OrderedJson& parent = *stack_.back(); parent.is_array()) {
      parent.push_back(std::move(container));
      placed = &parent.back();
    } else {
      placed = &(parent[pending_key_] = std::move(container));
    }
    stack_.push_back(placed);
  }
  bool close() {
    stack_.pop_back();
    if (!stack_.empty()) return false;
    building_ = false;
    return true;
  }
  void key(std::string& key) {
    if (stack_.back()->contains(key)) key_twice_ = true;
    pending_key_ = std::move(key);
  }
  // A key named twice in one object: the value is not one this version reads.
  bool key_twice() const { return key_twice_; }
  OrderedJson& root() { return root_; }

 private:
  OrderedJson root_;
  std::vector<OrderedJson*> stack_;
  std::string pending_key_;
  bool key_twice_ = false;
  bool building_ = false;
};

// Reads the document as the parser walks it, entry by entry, so that a load holds the text
// and the state and never a whole document tree beside them: a year of entries would take
// several times the file's size as a tree. Each entry is put together on its own, read, and
// let go; one this version cannot read is kept as text, as the file held it.
class DocumentReader : public nlohmann::json_sax<OrderedJson> {
 public:
  explicit DocumentReader(RecordingUploadState& state) : state_(state) {}

  // Why the document is not one this version can use although it parses, if it is not.
  const std::optional<std::string>& unusable() const { return unusable_; }

  bool null() override { return scalar(OrderedJson(nullptr)); }
  bool boolean(bool value) override { return scalar(OrderedJson(value)); }
  bool number_integer(number_integer_t value) override { return scalar(OrderedJson(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(OrderedJson(value)); }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(OrderedJson(value));
  }
  bool string(string_t& value) override { return scalar(OrderedJson(std::move(value))); }
  bool binary(binary_t&) override { return refuse("binary value"); }

  bool start_object(std::size_t) override {
    if (builder_.building()) {
      builder_.open(OrderedJson::object());
      return true;
    }
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && map_for(member_)) {
      depth_ = 2;
      return true;
    }
    builder_.begin();
    builder_.open(OrderedJson::object());
    return true;
  }
  bool end_object() override {
    if (builder_.building()) {
      if (builder_.close()) return finish();
      return true;
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (builder_.building()) {
      builder_.open(OrderedJson::array());
      return true;
    }
    if (depth_ == 0) return refuse("the file holds no object");
    builder_.begin();
    builder_.open(OrderedJson::array());
    return true;
  }
  bool end_array() override {
    if (builder_.close()) return finish();
    return true;
  }
  bool key(string_t& key) override {
    if (builder_.building()) {
      builder_.key(key);
      return true;
    }
    if (depth_ == 1) {
      if (!members_.insert(key).second) return refuse(fmt::format("\"{}\" is named twice", key));
      member_ = std::move(key);
    } else {
      entry_key_ = std::move(key);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const OrderedJson::exception& error) override {
    parse_error_ = error.what();
    return false;
  }
  const std::string& parse_error_text() const { return parse_error_; }

 private:
  bool scalar(OrderedJson value) {
    if (builder_.building()) {
      if (builder_.value(std::move(value))) return finish();
      return true;
    }
    if (depth_ == 0) return refuse("the file holds no object");
    builder_.begin();
    builder_.value(std::move(value));
    return finish();
  }

  bool map_for(const std::string& member) const {
    return member == "uploads" || member == "image_uploads";
  }

  // A member or an entry is complete.
  bool finish() {
    OrderedJson& value = builder_.root();
    if (depth_ == 2) {
      const bool images = member_ == "image_uploads";
      try {
        if (builder_.key_twice()) throw Rejected{};
        if (images) {
          state_.image_uploads.insert_or_assign(entry_key_, read_image_entry(value));
          state_.kept_image_uploads.erase(entry_key_);
        } else {
          state_.uploads.insert_or_assign(entry_key_, read_recording_entry(value));
          state_.kept_uploads.erase(entry_key_);
        }
      } catch (const Rejected&) {
        std::string text;
        append_indented(text, value, 4);
        if (images) {
          state_.image_uploads.erase(entry_key_);
          state_.kept_image_uploads.insert_or_assign(entry_key_, std::move(text));
        } else {
          state_.uploads.erase(entry_key_);
          state_.kept_uploads.insert_or_assign(entry_key_, std::move(text));
        }
      }
      return true;
    }
    try {
      if (builder_.key_twice()) throw Rejected{};
      if (member_ == "schema_version") {
        state_.schema_version = read_leaf(value, json::read_u32);
      } else if (member_ == "retired_uploads") {
        state_.retired_uploads = read_retired(value);
      } else if (member_ == "retired_image_uploads") {
        state_.retired_image_uploads = read_retired(value);
      } else if (map_for(member_)) {
        throw Rejected{};
      }
    } catch (const Rejected&) {
      return refuse(fmt::format("\"{}\" holds a value this version cannot read", member_));
    }
    return true;
  }

  bool refuse(std::string why) {
    unusable_ = std::move(why);
    return false;
  }

  RecordingUploadState& state_;
  ValueBuilder builder_;
  std::size_t depth_ = 0;
  std::set<std::string> members_;
  std::string member_;
  std::string entry_key_;
  std::optional<std::string> unusable_;
  std::string parse_error_;
};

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

std::mutex last_load_error_mutex;
std::optional<std::string> last_load_error_text;

void note_load_error(const std::string& error) {
  observability::log_warn(LOG_TARGET, "{}", error);
  std::lock_guard lock(last_load_error_mutex);
  last_load_error_text = error;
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

std::expected<RecordingUploadState, UnreadableStateText> RecordingUploadState::parse(
    std::string_view text) {
  RecordingUploadState state;
  state.schema_version = 0;
  DocumentReader reader(state);
  // The parser refuses text that is not UTF-8, and anything after the document.
  const bool read = OrderedJson::sax_parse(text, &reader, OrderedJson::input_format_t::json,
                                           /*strict=*/true);
  if (read) return state;
  if (reader.unusable())
    return std::unexpected(UnreadableStateText{UnreadableStateText::Kind::UnknownValue,
                                               *reader.unusable()});
  return std::unexpected(
      UnreadableStateText{UnreadableStateText::Kind::DoesNotParse, reader.parse_error_text()});
}

std::optional<std::string> RecordingUploadState::last_load_error() {
  std::lock_guard lock(last_load_error_mutex);
  return last_load_error_text;
}

// A file that does not parse at all is kept aside intact and the state starts afresh: the
// uploads go on, at the cost of sending again the chunks still on disk, and the kept file
// is there for whoever looks. A file that parses but holds, outside its entries, a value
// this version cannot read (a newer version wrote it) is held: the load fails until it
// reads, since starting afresh would lose every entry it holds. An entry this version
// cannot read is kept as it is (see `kept_uploads`).
Result<RecordingUploadState> RecordingUploadState::load() {
  auto path = state_path();
  if (!path) return RecordingUploadState{};
  auto text = fs::read_state_file_if_present(*path, fs::STATE_FILE_NO_SIZE_LIMIT);
  if (!text) return fail("Failed to read media upload state {}: {}", path->string(), text.error());
  if (!*text) return RecordingUploadState{};
  if (auto known = seen_before(**text)) return std::move(*known);
  std::expected<RecordingUploadState, UnreadableStateText> parsed = RecordingUploadState{};
  try {
    parsed = parse(**text);
  } catch (const std::bad_alloc&) {
    return fail("Failed to read media upload state {}: too large to hold in memory",
                path->string());
  }
  if (!parsed && parsed.error().kind == UnreadableStateText::Kind::UnknownValue) {
    std::string error = fmt::format("Media upload state {} is kept as it is until it reads: {}",
                                    path->string(), parsed.error().reason);
    note_load_error(error);
    return fail(std::move(error));
  }
  if (!parsed) {
    auto kept = fs::keep_aside(*path, "unparsable");
    if (!kept) {
      std::string error = fmt::format(
          "Media upload state {} does not parse ({}) and could not be kept aside ({}); it is "
          "kept as it is",
          path->string(), parsed.error().reason, kept.error());
      note_load_error(error);
      return fail(std::move(error));
    }
    note_load_error(fmt::format("Media upload state {} did not parse ({}); kept aside as {}, "
                                "starting afresh",
                                path->string(), parsed.error().reason, kept->string()));
    return RecordingUploadState{};
  }
  if (const std::size_t kept = parsed->kept_uploads.size() + parsed->kept_image_uploads.size())
    note_load_error(fmt::format(
        "Media upload state {}: {} entries this version cannot read are kept as they are",
        path->string(), kept));
  remember(std::move(**text), *parsed);
  return std::move(*parsed);
}

std::string RecordingUploadState::serialize() const {
  // The indented form of OrderedJson's dump(2) of the whole document, put together here: an
  // ordered object finds a key by walking its members, so building the maps as such objects
  // costs the square of the number of entries.
  std::string out;
  const auto key_at = [&](std::string_view key, std::size_t indent) {
    out.append(indent, ' ');
    out += OrderedJson(key).dump(-1, ' ', /*ensure_ascii=*/false);
    out += ": ";
  };
  const auto map_at = [&](std::string_view name, const auto& map, const auto& kept) {
    out += ",\n";
    key_at(name, 2);
    if (map.empty() && kept.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    const auto next = [&](std::string_view key) {
      if (!first) out += ",\n";
      first = false;
      key_at(key, 4);
    };
    for (const auto& [key, entry] : map) {
      next(key);
      append_indented(out, to_json(entry), 4);
    }
    for (const auto& [key, text] : kept) {
      next(key);
      out += text;
    }
    out += "\n  }";
  };
  const auto retired_at = [&](std::string_view name, const RetiredUploads& retired) {
    if (retired.empty()) return;
    out += ",\n";
    key_at(name, 2);
    append_indented(out, to_json(retired), 2);
  };
  out += "{\n";
  key_at("schema_version", 2);
  out += std::to_string(schema_version);
  map_at("uploads", uploads, kept_uploads);
  map_at("image_uploads", image_uploads, kept_image_uploads);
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
  const std::string key = recording_key(chunk.kind, chunk.id);
  // An entry this version cannot read may say the chunk is done (a newer status); it is not
  // sent again on a guess.
  if (kept_uploads.contains(key)) return false;
  auto it = uploads.find(key);
  if (it == uploads.end()) return true;
  return !it->second.local_file_deleted && it->second.status != UploadStatus::Uploaded;
}

bool RecordingUploadState::can_retry(RecordingChunkKind kind, std::int64_t local_id,
                                     std::uint32_t limit) const {
  const std::string key = recording_key(kind, local_id);
  if (kept_uploads.contains(key)) return false;
  auto it = uploads.find(key);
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

std::size_t RecordingUploadState::retire_deleted_uploads(
    const std::set<std::int64_t>& videos_kept) {
  const auto retire = [](auto& map, RetiredUploads& retired, auto&& kept) {
    return std::erase_if(map, [&](const auto& item) {
      const auto& entry = item.second;
      if (entry.status != UploadStatus::Uploaded || !entry.local_file_deleted || kept(entry))
        return false;
      retired.synced = saturating_add(retired.synced, 1);
      retired.uploaded_bytes = saturating_add(retired.uploaded_bytes, entry.size_bytes);
      return true;
    });
  };
  return retire(uploads, retired_uploads,
                [&](const RecordingUploadEntry& entry) {
                  return entry.kind == RecordingChunkKind::Video &&
                         videos_kept.contains(entry.local_chunk_id);
                }) +
         retire(image_uploads, retired_image_uploads, [](const ImageUploadEntry&) {
           return false;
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
