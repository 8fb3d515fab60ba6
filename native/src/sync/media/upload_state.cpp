// The media upload state as a file: its place, load, save and reset, and the last text
// seen. The document's reading, writing, entries and retirement have files of their own
// beside this one (upload_state_*.cpp).
#include "sync/media/upload_state.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/files/write_durably.h"
#include "base/ids.h"
#include "base/time/time.h"
#include "observability/log.h"
#include "sync/media/upload_state_detail.h"

namespace framewell::sync::media_state {

namespace {

using detail::LOG_TARGET;

constexpr std::size_t HASH_PIECE_BYTES = 8'192;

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

}  // namespace

Result<std::filesystem::path> state_path() {
  auto home = fs::home_dir();
  if (!home) return fail("Could not determine home directory");
  return *home / ".screenpipe" / "velto-recording-upload-state.json";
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
