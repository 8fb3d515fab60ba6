// The log queue database `cloud-logs.sqlite`: the durable store between the cloud log sink
// and the workspace server. It keeps every event until the server has accepted it, counts
// events lost on the way, takes in the sink's failure files, stays below a size cap and an
// age limit, and builds the batches the delivery task posts. Warnings, errors and
// unreadable engine lines ("protected" events) outlive the others: the cap takes them only
// once nothing else is left, oldest first, and the age limit only when they belong to
// another user. Whatever goes unsent is counted as dropped.
//
// One Queue per process, opened and used only by the log queue thread, one operation at
// a time: it has no locks of its own. Every commit is on stable storage (synchronous FULL)
// before the next step, and file work is ordered so that a crash loses nothing: a failure
// file is deleted only after its row is committed, and an acknowledged row only after its
// failure files are gone and the folder is synced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "cloud_logs/cloud_logs.h"
#include "cloud_logs/scope.h"
#include "sqlite/connection.h"

namespace framewell::cloud_logs {

inline constexpr std::int64_t kQueueSizeCapBytes = 64 * 1024 * 1024;
inline constexpr int kDiscardStep = 100;
// Readable failure files one take-in handles; those that cannot be read never count here.
inline constexpr int kMaxFailureFilesPerBatch = 100;
// Unreadable failure files one take-in reads, beyond the readable ones: the bound on its
// work when the folder fills with files that cannot be read. Each is kept where it is and
// read again only once it changed.
inline constexpr int kMaxUnreadableFailureFilesPerTakeIn = 1000;
inline constexpr int kMaxEventsPerBatch = 100;
inline constexpr std::size_t kBatchBudgetBytes = 512'000;
inline constexpr std::int64_t kReclaimFreeBytes = 16 * 1024 * 1024;

// True for a UUID written as 36 characters with hyphens or as 32 hex digits: the only ids
// a failure file path is ever built from.
bool is_uuid(std::string_view text);

// The size cap, movable only so tests can reach it without writing 64 MiB, and how many
// rejected files the failure folder keeps (the oldest beyond go).
struct QueueLimits {
  std::int64_t size_cap_bytes = kQueueSizeCapBytes;
  std::size_t rejected_file_limit = MAX_FAILURE_FILES;
};

class Queue {
 public:
  // Creates the folder, the file (0600) and the schema when missing; migrates older
  // databases. Fails with SQLite's or the system's text. Rows another program or a damaged
  // disk left never keep it from opening: a payload that is not JSON reads as one without
  // fields in every statement, and rows repeating an earlier row's event id, which keep the
  // unique index on event ids from being made, are set aside (up to 100 an open; until
  // none is left the queue works without that index).
  static Result<Queue> open(const std::filesystem::path& path, QueueLimits limits = {});

  // Stores the event under its scope's user and server. The same event id is stored once.
  // When the stored payloads pass the cap, the oldest unprotected events are discarded,
  // 100 at a time; with none left, the oldest protected ones, 10 at a time.
  Result<void> append(const Scope& scope, const json::Json& event);

  // The next batch body for this user and server: {"dropped_events", "events",
  // "installation_id"}, at most 100 events and about 512,000 bytes. Takes in failure files
  // and applies the age limit first (to every event of another user, protected or not). A
  // queued row the server could not acknowledge (not JSON, without a UUID "event_id", or
  // with one SQLite reads otherwise, as from a key given twice) is set aside instead: its
  // payload moves to "queued-<sequence>-<random UUID>.rejected" in the failure folder (a
  // name no later row takes, even once the database was made again and sequences repeat)
  // and the row goes. Rejected files beyond the limit are then removed, oldest first.
  //
  // A failure file that cannot be read (damaged, not a regular file, no permission) stays
  // where it is and takes no place of the readable ones: the take-in reads on past it, and
  // reads it again only once it changed (its inode, size, times or mode). The unreadable
  // files a take-in finds are named in one line.
  Result<json::Json> batch(std::string_view owner, std::string_view endpoint);

  // Marks the batch's events whose ids the server accepted, takes the reported losses off
  // the count and deletes the acknowledged rows with their failure files. A row marked
  // acknowledged (by another program) that names no event is set aside like one in a batch.
  Result<void> acknowledge(const json::Json& batch, std::span<const std::string> accepted_ids);

  // Adds events lost before they reached the queue to the stored count.
  Result<void> add_dropped(std::uint64_t count);

  // Discards the unprotected events that `where` selects; returns how many.
  Result<std::int64_t> discard(std::string_view where);
  // Deletes acknowledged rows whose failure files are gone; returns the ids kept back.
  Result<std::set<std::string>> cleanup_acknowledged();
  // Compacts an empty database that has at least 16 MiB of free pages, when the volume has
  // room for it.
  Result<void> reclaim_empty_database();

  const std::string& installation_id() const { return installation_id_; }
  const std::filesystem::path& failure_dir() const { return failure_dir_; }
  std::int64_t queued_bytes() const { return queued_bytes_; }
  const sqlite::Connection& connection() const { return connection_; }

 private:
  Queue(sqlite::Connection connection, std::string installation_id,
        std::filesystem::path failure_dir, std::int64_t queued_bytes, QueueLimits limits);

  // What a file was when it was last read, as lstat tells it: any write, rename over it,
  // change of owner or mode changes it.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uint32_t mode = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
  };

  static std::optional<FileStamp> stamp_of(const std::filesystem::path& path);
  // Makes the unique index on event ids when it is missing, setting aside the rows that keep
  // it from being made; without it the queue still works.
  void index_event_ids();
  void take_in_failure_files(const std::set<std::string>& retained);
  // Deletes the rows `condition` selects (`owner` bound as ?1 when given) and counts them
  // as dropped; returns how many.
  Result<std::int64_t> remove_counted(std::string_view condition,
                                      std::optional<std::string_view> owner = std::nullopt);
  void set_aside(std::int64_t sequence, std::string_view payload, std::string_view reason);
  Result<std::int64_t> read_dropped() const;

  sqlite::Connection connection_;
  std::string installation_id_;
  std::filesystem::path failure_dir_;
  std::int64_t queued_bytes_;
  QueueLimits limits_;
  // The failure files found unreadable, by name, as they were then.
  std::map<std::string, FileStamp> unreadable_failure_files_;
};

}  // namespace framewell::cloud_logs
