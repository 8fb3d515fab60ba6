// Failure files: warnings, errors and unreadable engine lines are written to disk, one
// file per event, before anything else happens to them, so a crash right after logging
// cannot lose them. The queue takes them into its database later and deletes them.
//
// A file is "{event_id}.pending" while it is written and "{event_id}.json" once its bytes
// are on stable storage. Both are owner-only (0600): the event may hold captured text. The
// queue moves what the server could never acknowledge to a ".rejected" file beside them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "cloud_logs/scope.h"

namespace framewell::cloud_logs {

inline constexpr std::string_view kPendingExtension = ".pending";
inline constexpr std::string_view kFailureExtension = ".json";
inline constexpr std::string_view kRejectedExtension = ".rejected";

// The content of a failure file: the record's scope and one event.
struct PendingFailure {
  Scope scope;
  json::Json event;
};

// {"scope":{…},"event":{…}} in this order, compact, without a trailing newline.
std::string to_json_text(const PendingFailure& failure);
// Keys in any order, other keys ignored; both are required and `scope` must be readable.
// A key given twice anywhere makes the document unreadable.
Result<PendingFailure> parse_pending_failure(std::string_view text);

// Writes "{event_id}.pending" (created new, 0600), syncs it, renames it to
// "{event_id}.json" and syncs the folder. Fails with the system's error text; whatever was
// created by then stays where it is.
Result<void> persist_failure(const std::filesystem::path& failure_dir, const Scope& scope,
                             const json::Json& event);

// Keeps at most `limit` complete failure files and at most `limit` rejected files in the
// folder: while nobody signs in the queue takes none of them in, and rejected files are
// never taken in, so past the limit the oldest of that kind (by modification time, then
// name) are removed. Returns how many complete files this call removed, for the caller to
// count as dropped; a rejected event had already left the queue.
std::size_t bound_failure_files(const std::filesystem::path& failure_dir, std::size_t limit);
// The same for the rejected files alone, for the queue that writes them.
void bound_rejected_files(const std::filesystem::path& failure_dir, std::size_t limit);

// Opens a folder read-only and syncs it, so renames and removals inside it are durable.
Result<void> sync_directory(const std::filesystem::path& dir);
// Syncs a file's data and metadata to stable storage without changing it.
Result<void> sync_file(const std::filesystem::path& path);

}  // namespace framewell::cloud_logs
