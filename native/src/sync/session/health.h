// The health file of each recording session: who recorded it and in which process, when it
// started and ended, and what it left in the capture database. The files live in
// ~/.screenpipe/recording-sessions, one per session, named by the session id. They outlive
// the process, so a session that a crash left open is found again by the next run, and the
// sync pass can send each one's manifest until the server no longer needs it.
//
// Every read-modify-write of a session file holds FILE_LOCK. `read`, `save` and
// `refresh_inventory` take no lock themselves: their callers hold it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "sync/media/upload_state.h"

namespace framewell::sync::session_health {

inline constexpr std::string_view LOG_TARGET = "framewell_poc_lib::sync::session_health";

inline constexpr std::string_view UNREADABLE_SESSION_MESSAGE =
    "Some recording session metadata could not be read. Send diagnostics from Settings.";

// How well the engine captured, folded from its health samples.
struct CaptureSummary {
  std::uint64_t samples = 0;
  std::optional<double> requested_fps{};
  std::optional<double> min_effective_fps{};
  std::optional<double> max_effective_fps{};
  std::uint64_t capture_dropped_frames = 0;
  std::uint64_t encoder_dropped_frames = 0;
  std::uint64_t skipped_frames = 0;

  friend bool operator==(const CaptureSummary&, const CaptureSummary&) = default;
};

// The part of a session's record that the workspace server receives.
struct SessionManifest {
  std::string session_id;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<double> duration_ms;
  bool finalized = false;
  std::optional<std::vector<std::int64_t>> expected_video_ids;
  std::optional<std::uint64_t> expected_input_count;
  std::optional<std::uint64_t> expected_gap_count;
  bool uploads_settled = false;
  std::optional<CaptureSummary> capture;

  friend bool operator==(const SessionManifest&, const SessionManifest&) = default;
};

// The content of one session file.
struct StoredSession {
  std::string user_id;
  std::uint32_t process_id = 0;
  SessionManifest manifest;
  std::array<std::uint64_t, 3> last_counters{};
  std::vector<std::int64_t> missing_files;
  // Only ever read: a file that says so is deleted unsent.
  bool acknowledged = false;

  friend bool operator==(const StoredSession&, const StoredSession&) = default;
};

// Every key present, in the file's order; absent values as null.
json::OrderedJson to_json_value(const CaptureSummary& summary);
json::OrderedJson to_json_value(const SessionManifest& manifest);
json::OrderedJson to_json_value(const StoredSession& session);

// Compact JSON, as the file holds it.
std::string encode(const StoredSession& session);
// Refuses missing required keys, repeated keys, values of the wrong kind or range, and
// trailing content; the text names what was wrong.
Result<StoredSession> decode(std::string_view text);

// A time as the session files write it: UTC, "+00:00", and only as many fraction digits
// (0, 3, 6 or 9) as the value needs.
std::string session_timestamp(std::chrono::system_clock::time_point time);

// Whether the text is a UUID in one of its standard forms (hyphenated, 32 hex digits,
// braced, or with the "urn:uuid:" prefix; either letter case).
bool is_session_id(std::string_view text);

// The process-wide lock of the session files. A holder that leaves by an exception breaks
// it: every later attempt to take it fails, so no writer works on a file that a failed
// holder may have left half-changed in memory.
class FileLock {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard();

   private:
    friend class FileLock;
    Guard(FileLock& owner, std::unique_lock<std::mutex> lock);
    FileLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Fails with "poisoned lock: another task failed inside" once broken.
  Result<Guard> lock();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

extern FileLock FILE_LOCK;

// ~/.screenpipe/recording-sessions; "Missing home directory" without a home. Creates nothing.
Result<std::filesystem::path> directory();
// The directory joined with "<id>.json", the id unchanged; "Invalid recording session ID"
// when it is not a UUID.
Result<std::filesystem::path> path(std::string_view session_id);
// A missing file fails with the system's not-found text.
Result<StoredSession> read(std::string_view session_id);
// Creates the directory when needed and replaces the file crash-safely.
Result<void> save(const StoredSession& session);

// Merges the capture database's current inventory of the session: expected video ids grow
// (sorted, no repeats), missing files follow the inventory for the chunks it lists, input
// and gap counts never go down. When the inventory cannot be read the session stays as it
// was, a warning is logged and the result is false.
bool refresh_inventory(StoredSession& session);

// Whether every expected video of a session has settled: missing locally, uploaded, or
// failed for good (3 attempts or more). No expected list counts as settled.
bool upload_settled(const std::optional<std::vector<std::int64_t>>& expected_video_ids,
                    const std::vector<std::int64_t>& missing_files,
                    const media_state::RecordingUploadEntries& entries);

// The session ids named by files of the directory ("<uuid>.json", and "<uuid>.corrupt"
// without a ".json" twin). No directory gives an empty set.
Result<std::set<std::string>> manifest_ids();

// Under FILE_LOCK: UNREADABLE_SESSION_MESSAGE when any session record cannot be read,
// nothing when all can.
Result<std::optional<std::string>> recovery_error();

// Under FILE_LOCK: the sessions whose record cannot be read or that have not ended, whose
// input events must therefore stay until their inventory is taken. In no particular order.
Result<std::vector<std::string>> sessions_awaiting_input_inventory();

}  // namespace framewell::sync::session_health
