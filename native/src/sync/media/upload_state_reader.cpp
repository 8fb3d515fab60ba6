// Reading the media upload state: the document in one pass, entry by entry, each value
// through the scanner (upload_state_scanner.h) and the typed readers of base/text/json.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/text/json.h"
#include "sync/media/upload_state.h"
#include "sync/media/upload_state_detail.h"
#include "sync/media/upload_state_scanner.h"

namespace framewell::sync::media_state {

namespace {

using detail::decoded;
using detail::find;
using detail::Malformed;
using detail::Member;
using detail::Members;
using detail::members_of;
using detail::Scanned;
using detail::Scanner;
using json::Json;

// A value this version cannot read: the entry (or the file) holding it is not used as a state.
struct Rejected {};

// A scalar through the typed readers of base/text/json; a number out of range (1e400), a
// container, a value of the wrong type are all values this version cannot read.
template <typename T>
T read_scalar(std::string_view text, Result<T> (*reader)(const Json&)) {
  if (text.starts_with('{') || text.starts_with('[')) throw Rejected{};
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::exception&) {
    throw Rejected{};
  }
  auto read = reader(value);
  if (!read) throw Rejected{};
  return std::move(*read);
}

template <typename T>
T required_member(const Members& members, const char* name, Result<T> (*reader)(const Json&)) {
  const Member* member = find(members, name);
  if (!member) throw Rejected{};
  return read_scalar(member->value, reader);
}

template <typename T>
std::optional<T> optional_member(const Members& members, const char* name,
                                 Result<T> (*reader)(const Json&)) {
  const Member* member = find(members, name);
  if (!member || member->value == "null") return std::nullopt;
  return read_scalar(member->value, reader);
}

UploadStatus read_status(const Members& members) {
  const std::string text = required_member(members, "status", json::read_string);
  for (const auto& [status, name] : detail::STATUS_TEXTS)
    if (name == text) return status;
  throw Rejected{};
}

RecordingChunkKind read_kind(const Members& members) {
  const std::string text = required_member(members, "kind", json::read_string);
  if (text == "video") return RecordingChunkKind::Video;
  if (text == "audio") return RecordingChunkKind::Audio;
  throw Rejected{};
}

FrameImageSourceType read_source_type(const Members& members) {
  const std::string text = required_member(members, "source_type", json::read_string);
  if (text == "snapshot") return FrameImageSourceType::Snapshot;
  if (text == "preview") return FrameImageSourceType::Preview;
  throw Rejected{};
}

bool read_deleted(const Members& members) {
  const Member* member = find(members, "local_file_deleted");
  return member ? read_scalar(member->value, json::read_bool) : false;
}

// The members a reader does not know, kept for the next save.
UnknownMembers unknown_of(const Members& members, std::span<const std::string_view> known) {
  UnknownMembers unknown;
  for (const Member& member : members) {
    if (std::find(known.begin(), known.end(), member.name) == known.end())
      unknown.emplace_back(std::string(member.key), std::string(member.value));
  }
  return unknown;
}

RecordingUploadEntry read_recording_entry(const Members& entry) {
  RecordingUploadEntry read;
  read.kind = read_kind(entry);
  read.local_chunk_id = required_member(entry, "local_chunk_id", json::read_i64);
  read.status = read_status(entry);
  read.local_file_deleted = read_deleted(entry);
  read.object_key = optional_member(entry, "object_key", json::read_string);
  read.size_bytes = required_member(entry, "size_bytes", json::read_u64);
  read.sha256 = optional_member(entry, "sha256", json::read_string);
  read.time_start = optional_member(entry, "time_start", json::read_f64);
  read.time_end = optional_member(entry, "time_end", json::read_f64);
  read.duration = optional_member(entry, "duration", json::read_f64);
  read.fps = optional_member(entry, "fps", json::read_f64);
  read.device_name = optional_member(entry, "device_name", json::read_string);
  read.content_type = optional_member(entry, "content_type", json::read_string);
  read.attempts = required_member(entry, "attempts", json::read_u32);
  read.last_error = optional_member(entry, "last_error", json::read_string);
  read.completed_at = optional_member(entry, "completed_at", json::read_string);
  read.unknown_members = unknown_of(entry, detail::RECORDING_KEYS);
  return read;
}

ImageUploadEntry read_image_entry(const Members& entry) {
  ImageUploadEntry read;
  read.local_frame_id = required_member(entry, "local_frame_id", json::read_i64);
  read.source_type = read_source_type(entry);
  read.status = read_status(entry);
  read.local_file_deleted = read_deleted(entry);
  read.object_key = optional_member(entry, "object_key", json::read_string);
  read.size_bytes = required_member(entry, "size_bytes", json::read_u64);
  read.sha256 = optional_member(entry, "sha256", json::read_string);
  read.source_path = optional_member(entry, "source_path", json::read_string);
  read.timestamp = required_member(entry, "timestamp", json::read_string);
  read.device_name = optional_member(entry, "device_name", json::read_string);
  read.frame_name = optional_member(entry, "frame_name", json::read_string);
  read.content_type = optional_member(entry, "content_type", json::read_string);
  read.attempts = required_member(entry, "attempts", json::read_u32);
  read.last_error = optional_member(entry, "last_error", json::read_string);
  read.completed_at = optional_member(entry, "completed_at", json::read_string);
  read.unknown_members = unknown_of(entry, detail::IMAGE_KEYS);
  return read;
}

// The retired totals, and whatever keys a newer version added beside them.
RetiredUploads read_retired(const Scanned& value) {
  if (!value.text.starts_with('{')) throw Rejected{};
  const Members members = members_of(value.text);
  RetiredUploads read;
  read.synced = required_member(members, "synced", json::read_u64);
  read.uploaded_bytes = required_member(members, "uploaded_bytes", json::read_u64);
  read.unknown_members = unknown_of(members, detail::RETIRED_KEYS);
  return read;
}

// Reads the document in one pass, entry by entry, so that a load holds the text and the
// state and never a whole document tree beside them: a year of entries would take several
// times the file's size as a tree.
class DocumentReader {
 public:
  DocumentReader(std::string_view text, RecordingUploadState& state)
      : scanner_(text), state_(state) {}

  // Throws Malformed when the text is not JSON.
  void read() {
    scanner_.skip_byte_order_mark();
    if (scanner_.peek() != '{') {
      scanner_.value(0, /*refuse_deep=*/true);
      end_of_document();
      refuse("the file holds no object");
      return;
    }
    scanner_.expect('{');
    std::unordered_set<std::string> names;
    if (!scanner_.take('}')) {
      do {
        const std::string_view key = scanner_.key();
        std::string name = decoded(key);
        scanner_.expect(':');
        if (!names.insert(name).second) refuse(fmt::format("\"{}\" is named twice", name));
        member(name, key);
      } while (scanner_.take(','));
      scanner_.expect_closer('}');
    }
    end_of_document();
  }

  // Why the document is not one this version can use although it parses, if it is not.
  const std::optional<std::string>& unusable() const { return unusable_; }

 private:
  void end_of_document() { scanner_.expect_end(); }

  void refuse(std::string why) {
    if (!unusable_) unusable_ = std::move(why);
  }

  void member(const std::string& name, std::string_view key) {
    if (name == "uploads" || name == "image_uploads") {
      if (scanner_.peek() == '{') return entries(name == "image_uploads");
    }
    const Scanned value = scanner_.value(1, /*refuse_deep=*/true);
    try {
      if (value.key_twice) throw Rejected{};
      if (name == "schema_version") {
        state_.schema_version = read_scalar(value.text, json::read_u32);
      } else if (name == "retired_uploads") {
        state_.retired_uploads = read_retired(value);
      } else if (name == "retired_image_uploads") {
        state_.retired_image_uploads = read_retired(value);
      } else if (name == "uploads" || name == "image_uploads") {
        throw Rejected{};
      } else {
        state_.unknown_members.emplace_back(std::string(key), std::string(value.text));
      }
    } catch (const Rejected&) {
      refuse(fmt::format("\"{}\" holds a value this version cannot read", name));
    }
  }

  // The map of one kind of entries. An entry key named twice is a value outside the entries
  // that this version cannot take: which of the two is the true entry is anyone's guess.
  void entries(bool images) {
    scanner_.expect('{');
    std::unordered_set<std::string> keys;
    if (scanner_.take('}')) return;
    do {
      std::string key = decoded(scanner_.key());
      scanner_.expect(':');
      const Scanned value = scanner_.value(2, /*refuse_deep=*/false);
      if (!keys.insert(key).second) {
        refuse(fmt::format("the entry \"{}\" is named twice", key));
        continue;
      }
      entry(images, std::move(key), value);
    } while (scanner_.take(','));
    scanner_.expect_closer('}');
  }

  // One entry: read, or kept as the file holds it when this version cannot read it (a key
  // named twice, a value nested too deep, a value out of range, a status it does not know).
  void entry(bool images, std::string key, const Scanned& value) {
    try {
      if (value.too_deep || value.key_twice || !value.text.starts_with('{')) throw Rejected{};
      const Members members = members_of(value.text);
      if (images) {
        ImageUploadEntry read = read_image_entry(members);
        state_.image_uploads.emplace(std::move(key), std::move(read));
      } else {
        RecordingUploadEntry read = read_recording_entry(members);
        state_.uploads.emplace(std::move(key), std::move(read));
      }
      return;
    } catch (const Rejected&) {
      (images ? state_.kept_image_uploads : state_.kept_uploads)
          .emplace(std::move(key), std::string(value.text));
    }
  }

  Scanner scanner_;
  RecordingUploadState& state_;
  std::optional<std::string> unusable_;
};

}  // namespace

std::expected<RecordingUploadState, UnreadableStateText> RecordingUploadState::parse(
    std::string_view text) {
  RecordingUploadState state;
  state.schema_version = 0;
  DocumentReader reader(text, state);
  try {
    reader.read();
  } catch (const Malformed& malformed) {
    return std::unexpected(
        UnreadableStateText{UnreadableStateText::Kind::DoesNotParse, malformed.why});
  }
  if (reader.unusable())
    return std::unexpected(
        UnreadableStateText{UnreadableStateText::Kind::UnknownValue, *reader.unusable()});
  return state;
}

}  // namespace framewell::sync::media_state
