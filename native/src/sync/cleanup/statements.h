// The cleanup's statements on the capture engine's own database: its read-write
// connection, the schema probes, the candidate queries for deletable chunks, the marks for
// deleted chunks and images, and the deletion of input events the mirror has delivered.
//
// The engine owns the schema and its columns vary between versions, so each statement is
// assembled after probing which columns exist; a missing probed column drops the condition
// that needs it, never fails. Only fixed table and column names are written into SQL; every
// value is bound.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sqlite/connection.h"

namespace framewell::sync::cleanup {

using sqlite::Connection;

// A chunk the cleanup may delete: its id and its file as the database names it.
struct Candidate {
  std::int64_t id = 0;
  std::string path;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// ~/.screenpipe/db.sqlite for reading and writing (never created), 5,000 ms busy timeout.
Result<Connection> open_db_rw();

Result<bool> has_column(const Connection& connection, std::string_view table,
                        std::string_view column);
// "CAST(<alias>.<first end-time column> AS REAL)", or nothing when the table has none.
Result<std::optional<std::string>> aliased_column_expr_or_none(const Connection& connection,
                                                               std::string_view table,
                                                               std::string_view alias);

// Video chunks whose frames are all synced and older than the cut-off (or session chunks
// that ended before it), oldest first.
Result<std::vector<Candidate>> collect_video_chunks(const Connection& connection,
                                                    std::int64_t synced_frame_id,
                                                    std::string_view cutoff);
// Audio chunks whose transcriptions are all synced and older than the cut-off, or that have
// none and started (else ended) before it.
Result<std::vector<Candidate>> collect_audio_chunks(const Connection& connection,
                                                    std::int64_t synced_transcription_id,
                                                    std::string_view cutoff);

// Marks the rows of deleted chunks evicted (or clears their path without `evicted_at`);
// a row whose path changed meanwhile is left alone. Run inside the caller's transaction.
Result<void> mark_deleted_recording_paths(const Connection& connection, std::string_view table,
                                          const std::vector<Candidate>& deleted,
                                          std::string_view label);
Result<void> clear_deleted_db_paths(const Connection& connection,
                                    const std::vector<Candidate>& videos,
                                    const std::vector<Candidate>& audio,
                                    const std::vector<Candidate>& images);

// Deletes `ui_events` at or below the cursor and older than the cut-off, sparing the
// recording sessions that still await their input inventory. The number deleted.
Result<std::uint64_t> delete_synced_ui_events(const Connection& connection, std::int64_t cursor,
                                              std::string_view cutoff);

// Which of `ids` have no row in `table` ("video_chunks", "audio_chunks" or "frames"); none
// when the table has no `id` column, as nothing can then be told about its rows.
Result<std::set<std::int64_t>> ids_without_rows(const Connection& connection,
                                                sqlite::Identifier table,
                                                const std::set<std::int64_t>& ids);

// RFC 3339 UTC with nine fraction digits and "Z", the eviction mark written into the
// engine's rows.
std::string eviction_timestamp();

}  // namespace framewell::sync::cleanup
