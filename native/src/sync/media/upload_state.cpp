#include "sync/media/upload_state.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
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
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_nesting.h"
#include "base/state_file.h"
#include "base/time.h"
#include "base/utf8.h"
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
//
// The file is read by a small scanner of our own rather than a JSON library's parser: what
// this version cannot take (an unknown member, an unknown key of an entry, an entry it
// cannot read) is kept as the very bytes the file holds and written back unchanged, so a
// newer version that wrote them finds them again, numbers and all ("18446744073709551616",
// "1E1"). The scanner walks the text with a stack of its own, never recursing (an entry
// twice: once to check it whole, once to read its members), so any bytes cost time linear
// in their length.

// Containers nested json::MAX_NESTING deep are not read, as every reader of outside bytes
// refuses them: the top-level object is at level 1. Writers and comparisons of other readers
// recurse; a file a damaged disk filled with brackets must not end in a stack overflow
// anywhere.
using json::MAX_NESTING;

// The text is not JSON: the file does not parse.
struct Malformed {
  std::string why;
};

// A value this version cannot read: the entry (or the file) holding it is not used as a state.
struct Rejected {};

// One value as the file holds it, and what the scan found inside it.
struct Scanned {
  std::string_view text;
  // A container nested at MAX_NESTING or deeper.
  bool too_deep = false;
  // An object naming one key twice.
  bool key_twice = false;
};

bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The text of a string token (quotes included) without its escapes.
std::string decoded(std::string_view token) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  // The scanner let only well-formed escapes through.
  return Json::parse(token).get<std::string>();
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // A byte-order mark before the document, which JSON readers skip.
  void skip_byte_order_mark() {
    if (at_ == 0 && text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }
  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }
  // The next byte that is not white space.
  char peek() {
    skip_space();
    if (at_ == text_.size()) fail("the text ends early");
    return text_[at_];
  }
  void expect(char c) {
    if (peek() != c) fail(fmt::format("expected '{}'", c));
    ++at_;
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  // A member's key, quotes included.
  std::string_view key() {
    if (peek() != '"') fail("expected a key");
    return string_token();
  }

  // The next value, checked whole. `level` is the nesting level of the container holding
  // it. A container at MAX_NESTING or deeper fails the scan when `refuse_deep`, else marks
  // the value too deep and the scan goes on to its end.
  Scanned value(std::size_t level, bool refuse_deep) {
    Scanned found;
    const char first = peek();
    const std::size_t begin = at_;
    if (first != '{' && first != '[') {
      scalar();
      found.text = text_.substr(begin, at_ - begin);
      return found;
    }
    closers_.clear();
    const auto open = [&](char bracket) {
      const std::size_t depth = level + closers_.size() + 1;
      if (depth >= MAX_NESTING) {
        if (refuse_deep) fail("nested too deep");
        found.too_deep = true;
      }
      ++at_;
      closers_.push_back(bracket == '{' ? '}' : ']');
      if (bracket == '{' && depth < MAX_NESTING) {
        const std::size_t slot = closers_.size() - 1;
        if (keys_.size() <= slot) keys_.resize(slot + 1);
        keys_[slot].clear();
      }
    };
    open(first);
    bool just_opened = true;
    while (!closers_.empty()) {
      const char closer = closers_.back();
      const char next = peek();
      if (next == closer && just_opened) {
        ++at_;
        closers_.pop_back();
        just_opened = false;
        continue;
      }
      if (!just_opened) {
        if (next == closer) {
          ++at_;
          closers_.pop_back();
          continue;
        }
        if (next != ',') fail(fmt::format("expected ',' or '{}'", closer));
        ++at_;
      }
      if (closer == '}') {
        const std::string_view name = key();
        const std::size_t depth = level + closers_.size();
        if (depth < MAX_NESTING && !keys_[closers_.size() - 1].insert(decoded(name)).second)
          found.key_twice = true;
        expect(':');
      }
      const char inner = peek();
      if (inner == '{' || inner == '[') {
        open(inner);
        just_opened = true;
      } else {
        scalar();
        just_opened = false;
      }
    }
    found.text = text_.substr(begin, at_ - begin);
    return found;
  }

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw Malformed{fmt::format("{} at byte {}", what, at_)};
  }

  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }

  void scalar() {
    switch (text_[at_]) {
      case '"':
        string_token();
        return;
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  void word(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) fail("an unknown word");
    at_ += expected.size();
  }

  void digits() {
    if (at_ == text_.size() || !is_digit(text_[at_])) fail("a malformed number");
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
  }

  // The form JSON allows, whatever the value: whether this version can take it is for the
  // reader of the field to say.
  void number() {
    if (text_[at_] == '-') ++at_;
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else {
      digits();
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      digits();
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      digits();
    }
  }

  unsigned hex_unit() {
    unsigned unit = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      if (at_ == text_.size()) fail("the text ends inside a string");
      const char c = text_[at_];
      unit <<= 4;
      if (is_digit(c)) {
        unit |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("a malformed \\u escape");
      }
    }
    return unit;
  }

  void escape() {
    ++at_;
    if (at_ == text_.size()) fail("the text ends inside a string");
    switch (text_[at_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return;
      case 'u':
        break;
      default:
        fail("an unknown escape");
    }
    const unsigned unit = hex_unit();
    if (unit >= 0xDC00 && unit <= 0xDFFF) fail("a lone low surrogate");
    if (unit < 0xD800 || unit > 0xDBFF) return;
    if (text_.substr(at_, 2) != "\\u") fail("a high surrogate without its low one");
    at_ += 2;
    const unsigned low = hex_unit();
    if (low < 0xDC00 || low > 0xDFFF) fail("a high surrogate without its low one");
  }

  // Quotes included; UTF-8 inside, no control character.
  std::string_view string_token() {
    const std::size_t begin = at_++;
    for (;;) {
      if (at_ == text_.size()) fail("the text ends inside a string");
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') break;
      if (c < 0x20) fail("a control character inside a string");
      if (c == '\\') {
        escape();
      } else if (c < 0x80) {
        ++at_;
      } else {
        const utf8::Sequence sequence = utf8::decode_at(text_, at_);
        if (!sequence.valid) fail("not UTF-8");
        at_ += sequence.length;
      }
    }
    ++at_;
    return text_.substr(begin, at_ - begin);
  }

  std::string_view text_;
  std::size_t at_ = 0;
  // The closing bracket of every open container of the value being scanned.
  std::vector<char> closers_;
  // The keys of every open object within the bound, by its place in `closers_`.
  std::vector<std::unordered_set<std::string>> keys_;
};

// One member of an object, each part as the file holds it.
struct Member {
  std::string name;
  std::string_view key;
  std::string_view value;
};
using Members = std::vector<Member>;

// The members of an object the scanner already checked whole.
Members members_of(std::string_view object) {
  Scanner scanner(object);
  Members members;
  scanner.expect('{');
  if (scanner.take('}')) return members;
  do {
    const std::string_view key = scanner.key();
    scanner.expect(':');
    members.push_back({decoded(key), key, scanner.value(0, /*refuse_deep=*/false).text});
  } while (scanner.take(','));
  return members;
}

const Member* find(const Members& members, std::string_view name) {
  for (const Member& member : members)
    if (member.name == name) return &member;
  return nullptr;
}

// A scalar through the typed readers of base/json; a number out of range (1e400), a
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
  for (const auto& [status, name] : STATUS_TEXTS)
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

constexpr std::array<std::string_view, 16> RECORDING_KEYS{
    "kind",         "local_chunk_id", "status",     "local_file_deleted",
    "object_key",   "size_bytes",     "sha256",     "time_start",
    "time_end",     "duration",       "fps",        "device_name",
    "content_type", "attempts",       "last_error", "completed_at"};
constexpr std::array<std::string_view, 15> IMAGE_KEYS{
    "local_frame_id", "source_type",  "status",      "local_file_deleted", "object_key",
    "size_bytes",     "sha256",       "source_path", "timestamp",          "device_name",
    "frame_name",     "content_type", "attempts",    "last_error",         "completed_at"};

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
  read.unknown_members = unknown_of(entry, RECORDING_KEYS);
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
  read.unknown_members = unknown_of(entry, IMAGE_KEYS);
  return read;
}

RetiredUploads read_retired(const Scanned& value) {
  if (!value.text.starts_with('{')) throw Rejected{};
  const Members members = members_of(value.text);
  RetiredUploads read;
  read.synced = required_member(members, "synced", json::read_u64);
  read.uploaded_bytes = required_member(members, "uploaded_bytes", json::read_u64);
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
      scanner_.expect('}');
    }
    end_of_document();
  }

  // Why the document is not one this version can use although it parses, if it is not.
  const std::optional<std::string>& unusable() const { return unusable_; }

 private:
  void end_of_document() {
    if (!scanner_.at_end()) throw Malformed{"bytes after the document"};
  }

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
    scanner_.expect('}');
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

void note_load_error(const std::string& error) {
  observability::log_warn(LOG_TARGET, "{}", error);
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

// Whether the entry's file is gone, once its row is. A recording entry keeps no path: the
// chunk's row is the only record of where its file lies, so without the row nothing can
// reach the file again, to upload it or to delete it. An image entry names its file.
bool file_gone_with_row(const RecordingUploadEntry&) {
  return true;
}
bool file_gone_with_row(const ImageUploadEntry& entry) {
  if (entry.local_file_deleted || !entry.source_path) return true;
  std::error_code error;
  const auto status = std::filesystem::symlink_status(*entry.source_path, error);
  return status.type() == std::filesystem::file_type::not_found;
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

// A file that does not parse at all is kept aside intact and the state starts afresh: the
// uploads go on, at the cost of sending again the chunks still on disk, and the kept file
// is there for whoever looks. A file that parses but holds, outside its entries, a value
// this version cannot read (a newer version wrote it) is held: the load fails until it
// reads, since starting afresh would lose every entry it holds. An entry this version
// cannot read is kept as it is (see `kept_uploads`).
Result<RecordingUploadState> RecordingUploadState::load() {
  auto path = state_path();
  if (!path) return RecordingUploadState{};
  fs::FileIdentity was_read;
  auto text = fs::read_state_file_if_present(*path, fs::STATE_FILE_NO_SIZE_LIMIT, &was_read);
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
    auto kept = fs::keep_aside(*path, "unparsable", was_read);
    if (!kept) {
      std::string error = fmt::format(
          "Media upload state {} does not parse ({}) and could not be kept aside ({}); it is "
          "kept as it is",
          path->string(), parsed.error().reason, kept.error());
      note_load_error(error);
      return fail(std::move(error));
    }
    note_load_error(
        fmt::format("Media upload state {} did not parse ({}); kept aside as {}, "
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
      if (entry.unknown_members.empty()) continue;
      // After the keys this version writes, before the entry's closing "\n    }".
      out.resize(out.size() - 6);
      for (const auto& [member, value] : entry.unknown_members) {
        out += ",\n      ";
        out += member;
        out += ": ";
        out += value;
      }
      out += "\n    }";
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
  for (const auto& [member, value] : unknown_members) {
    out += ",\n  ";
    out += member;
    out += ": ";
    out += value;
  }
  out += "\n}";
  return out;
}

Result<void> RecordingUploadState::save() const {
  auto path = state_path();
  if (!path) return fail(std::move(path.error()));
  const auto directory = path->parent_path();
  // Owner-only whatever the umask: the engine's folder holds what was captured.
  if (auto made = fs::create_owner_only_dirs(directory); !made)
    return fail("Failed to create media upload state directory {}: {}", directory.string(),
                made.error());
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

// A file that reads is written over: its entries belong to the namespace being left. One
// that load would hold, or that does not parse, is kept aside first, as a load keeps it, so
// that the values a newer version wrote outlive the reset.
Result<void> RecordingUploadState::reset() {
  auto path = state_path();
  if (!path) return fail(std::move(path.error()));
  std::optional<std::string> problem;
  std::string_view why;
  std::optional<fs::FileIdentity> was_read;
  fs::FileIdentity identity;
  auto text = fs::read_state_file_if_present(*path, fs::STATE_FILE_NO_SIZE_LIMIT, &identity);
  if (text && *text) was_read = identity;
  if (!text) {
    // A file of ours that cannot be read (no permission, an I/O error) is kept; anything
    // else in its place (a folder, a link, a FIFO) is no state of ours and meets the save
    // as before.
    std::error_code error;
    if (std::filesystem::symlink_status(*path, error).type() ==
        std::filesystem::file_type::regular) {
      problem = text.error();
      why = "unreadable";
    }
  } else if (*text) {
    std::expected<RecordingUploadState, UnreadableStateText> parsed = RecordingUploadState{};
    try {
      parsed = parse(**text);
    } catch (const std::bad_alloc&) {
      parsed = std::unexpected(UnreadableStateText{UnreadableStateText::Kind::UnknownValue,
                                                   "too large to hold in memory"});
    }
    if (!parsed) {
      problem = std::move(parsed.error().reason);
      why = parsed.error().kind == UnreadableStateText::Kind::DoesNotParse ? "unparsable"
                                                                           : "unknown-values";
    }
  }
  if (problem) {
    auto kept = was_read ? fs::keep_aside(*path, why, *was_read) : fs::keep_aside(*path, why);
    if (!kept)
      return fail(
          "Media upload state {} cannot be used ({}) and could not be kept aside ({}); it "
          "is kept as it is",
          path->string(), *problem, kept.error());
    note_load_error(
        fmt::format("Media upload state {} could not be used ({}); kept aside as {} "
                    "before the reset",
                    path->string(), *problem, kept->string()));
  }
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

MediaRowIds RecordingUploadState::rows_of_entries() const {
  MediaRowIds rows;
  for (const auto& [key, entry] : uploads) {
    (entry.kind == RecordingChunkKind::Video ? rows.video_chunks : rows.audio_chunks)
        .insert(entry.local_chunk_id);
  }
  for (const auto& [key, entry] : image_uploads) rows.frames.insert(entry.local_frame_id);
  return rows;
}

std::size_t RecordingUploadState::drop_entries_without_rows(const MediaRowIds& rows_gone) {
  const auto drop = [](auto& map, RetiredUploads& retired, auto&& rows_of) {
    return std::erase_if(map, [&](const auto& item) {
      const auto& entry = item.second;
      if (!rows_of(entry).contains(row_id(entry)) || !file_gone_with_row(entry)) return false;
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
         retire(image_uploads, retired_image_uploads,
                [](const ImageUploadEntry&) { return false; });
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
