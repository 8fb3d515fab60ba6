/*
 * Holds the SQL of the cleanup: picking recording files that may be deleted, recording their
 * deletion, and removing synced UI events. The tables don't have a fixed set of columns, so the
 * functions ask has_column first and assemble the statement from the clauses the schema supports.
 * The collect functions return id and path pairs, and the marking functions take such pairs back
 * once the files are deleted. Nothing here opens a transaction, so updates made before a failure
 * stay unless the caller wraps the calls in one.
 */
#include "sync/cleanup/statements.h"

#include <sqlite3.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/text/json.h"
#include "base/time/time.h"
#include "sync/session/health.h"

namespace framewell::sync::cleanup {

namespace {

constexpr int BUSY_TIMEOUT_MS = 5'000;
// The order is the precedence: a table with both end_time and ended_at is read through end_time.
constexpr std::array<std::string_view, 4> END_TIME_COLUMNS{"end_time", "end_timestamp", "end_ts",
                                                           "ended_at"};

// Rows of (id, path) in statement order; a NULL path is passed over.
Result<std::vector<Candidate>> read_candidates(const Connection& connection, const std::string& sql,
                                               std::int64_t bound, std::string_view cutoff,
                                               std::string_view table, std::string_view row) {
  // The SQL must use both ?1 and ?2, because SQLite refuses to bind a parameter the statement
  // doesn't have.
  auto statement = connection.prepare(sql);
  if (!statement) return fail("Failed to prepare {} query: {}", table, statement.error());
  if (auto bound_id = statement->bind_int64(1, bound); !bound_id)
    return fail("Failed to query {}: {}", table, bound_id.error());
  if (auto bound_cutoff = statement->bind_text(2, cutoff); !bound_cutoff)
    return fail("Failed to query {}: {}", table, bound_cutoff.error());
  std::vector<Candidate> candidates;
  // The flag only picks the wording: a failure on the first step is reported as a failed query, a
  // later one as a failed row read.
  for (bool first = true;; first = false) {
    auto more = statement->step();
    if (!more) {
      if (first) return fail("Failed to query {}: {}", table, more.error());
      return fail("Failed to read {} row: {}", row, more.error());
    }
    if (!*more) break;
    auto id = statement->read_i64(0);
    if (!id) return fail("Failed to read {} row: {}", row, id.error());
    auto path = statement->read_optional_text(1);
    if (!path) return fail("Failed to read {} row: {}", row, path.error());
    if (*path) candidates.push_back({*id, std::move(**path)});
  }
  return candidates;
}

}  // namespace

// The text is RFC 3339 in UTC, the form the sibling sweep tries first when it reads evicted_at
// back.
std::string eviction_timestamp() {
  return time::format_rfc3339(time::system_now(), 9, time::UtcSuffix::Z);
}

Result<Connection> open_db_rw() {
  auto home = fs::home_dir();
  if (!home) return fail("Could not determine home directory");
  // Without SQLITE_OPEN_CREATE a missing database is an error rather than a new empty file.
  // NOMUTEX means that the connection must not be used by two threads at the same time.
  auto connection = Connection::open(*home / ".screenpipe" / "db.sqlite",
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, BUSY_TIMEOUT_MS);
  if (!connection) return fail("Failed to open screenpipe DB for cleanup: {}", connection.error());
  return connection;
}

// Scans the rows of table_info, whose field 1 is the column name. A table that doesn't exist
// yields no rows, so the answer is false and not an error; callers use this to cover a missing
// table as well. The table name is pasted into the SQL, so it must not contain a quote.
Result<bool> has_column(const Connection& connection, std::string_view table,
                        std::string_view column) {
  auto statement = connection.prepare(fmt::format("PRAGMA table_info('{}')", table));
  if (!statement) return fail("Failed to inspect schema for {}: {}", table, statement.error());
  bool first = true;
  for (;;) {
    auto more = statement->step();
    if (!more) {
      if (first) return fail("Failed to scan schema for {}: {}", table, more.error());
      return fail("Failed to read schema for {}: {}", table, more.error());
    }
    first = false;
    if (!*more) return false;
    auto name = statement->read_text(1);
    if (!name) return fail("Failed to read schema for {}: {}", table, name.error());
    if (*name == column) return true;
  }
}

// Builds an expression such as "CAST(vc.end_time AS REAL)" that callers compare with epoch
// seconds. An empty optional means that the table has no end column, which is distinct from a
// failed schema read.
Result<std::optional<std::string>> aliased_column_expr_or_none(const Connection& connection,
                                                               std::string_view table,
                                                               std::string_view alias) {
  for (std::string_view column : END_TIME_COLUMNS) {
    auto present = has_column(connection, table, column);
    if (!present) return fail(std::move(present.error()));
    if (*present)
      return std::optional<std::string>(fmt::format("CAST({}.{} AS {})", alias, column, "REAL"));
  }
  return std::optional<std::string>{};
}

// A chunk qualifies in one of two ways. Without a session it needs at least one frame that is
// synced and older than the cutoff, and no frame past either limit: with synced_frame_id 100, old
// frames 98 to 100 qualify, but a frame 101 keeps the whole chunk. With a session, the frames are
// ignored and the chunk's end time must lie before the cutoff.
Result<std::vector<Candidate>> collect_video_chunks(const Connection& connection,
                                                    std::int64_t synced_frame_id,
                                                    std::string_view cutoff) {
  auto evicted = has_column(connection, "video_chunks", "evicted_at");
  if (!evicted) return fail(std::move(evicted.error()));
  auto session = has_column(connection, "video_chunks", "session_id");
  if (!session) return fail(std::move(session.error()));
  auto end = aliased_column_expr_or_none(connection, "video_chunks", "vc");
  if (!end) return fail(std::move(end.error()));

  const std::string evicted_clause = *evicted ? "AND vc.evicted_at IS NULL" : "";
  // "1 = 1" keeps the following AND valid when there is no session column, and then every chunk is
  // judged by its frames.
  const std::string plain_chunk = *session ? "vc.session_id IS NULL" : "1 = 1";
  // With a session column but no end column this stays empty, so session chunks are never
  // collected. strftime turns the cutoff text into epoch seconds to match the end expression.
  const std::string session_clause = *session && *end
                                         ? fmt::format(
                                               "OR (vc.session_id IS NOT NULL AND {0} IS NOT NULL\n"
                                               "AND {0} < CAST(strftime('%s', ?2) AS REAL))",
                                               **end)
                                         : "";
  // With "NULL" here, COALESCE falls through to the time of the earliest frame, so the oldest
  // chunks still come first; the id settles ties.
  const std::string order_time = *end ? **end : "NULL";
  const std::string sql = fmt::format(
      "SELECT vc.id, vc.file_path FROM video_chunks vc\n"
      "WHERE vc.file_path IS NOT NULL\n"
      "{}\n"
      "AND (\n"
      "(\n"
      "{}\n"
      "AND EXISTS (\n"
      "SELECT 1 FROM frames f\n"
      "WHERE f.video_chunk_id = vc.id\n"
      "AND f.id <= ?1\n"
      "AND f.timestamp < ?2\n"
      ")\n"
      "AND NOT EXISTS (\n"
      "SELECT 1 FROM frames f2\n"
      "WHERE f2.video_chunk_id = vc.id\n"
      "AND (f2.id > ?1 OR f2.timestamp >= ?2)\n"
      ")\n"
      ")\n"
      "{}\n"
      ")\n"
      "ORDER BY COALESCE({}, (\n"
      "SELECT CAST(strftime('%s', MIN(f.timestamp)) AS REAL)\n"
      "FROM frames f WHERE f.video_chunk_id = vc.id\n"
      ")), vc.id",
      evicted_clause, plain_chunk, session_clause, order_time);
  return read_candidates(connection, sql, synced_frame_id, cutoff, "video_chunks", "video_chunk");
}

// A transcribed chunk follows the same rule as frames do for video: at least one synced, old
// transcription and none past either limit. A chunk with no transcriptions has no ids to compare,
// so it's judged by its own age, as far as the schema offers a time for it.
Result<std::vector<Candidate>> collect_audio_chunks(const Connection& connection,
                                                    std::int64_t synced_transcription_id,
                                                    std::string_view cutoff) {
  auto timestamp = has_column(connection, "audio_chunks", "timestamp");
  if (!timestamp) return fail(std::move(timestamp.error()));
  auto end = aliased_column_expr_or_none(connection, "audio_chunks", "ac");
  if (!end) return fail(std::move(end.error()));
  auto evicted = has_column(connection, "audio_chunks", "evicted_at");
  if (!evicted) return fail(std::move(evicted.error()));

  // A blank timestamp becomes NULL. Otherwise an empty string would sort before any cutoff and
  // make the chunk look old.
  const std::string start = "NULLIF(TRIM(ac.timestamp), '')";
  const std::string end_condition =
      *end ? fmt::format("{} < CAST(strftime('%s', ?2) AS REAL)", **end) : "";
  std::string age;
  // The start time decides when there is one, and the end time is used only for rows without it. A
  // chunk with a start after the cutoff is therefore kept whatever its end time says.
  if (*timestamp && *end) {
    age = fmt::format("{0} < ?2 OR ({0} IS NULL AND {1})", start, end_condition);
  } else if (*timestamp) {
    age = fmt::format("{} < ?2", start);
  } else if (*end) {
    age = end_condition;
  }
  // With neither time column, age is empty and chunks without transcriptions are never collected.
  // The parentheses around age are needed because it can contain an OR, which binds more weakly
  // than the AND before it.
  const std::string untranscribed =
      age.empty() ? ""
                  : fmt::format(
                        "\nOR (\nNOT EXISTS (\nSELECT 1 FROM audio_transcriptions t3\n"
                        "WHERE t3.audio_chunk_id = ac.id\n)\nAND ({})\n)",
                        age);
  const std::string evicted_clause = *evicted ? "AND ac.evicted_at IS NULL" : "";
  const std::string sql = fmt::format(
      "SELECT ac.id, ac.file_path FROM audio_chunks ac\n"
      "WHERE ac.file_path IS NOT NULL\n"
      "{}\n"
      "AND (\n"
      "(\n"
      "EXISTS (\n"
      "SELECT 1 FROM audio_transcriptions t\n"
      "WHERE t.audio_chunk_id = ac.id\n"
      "AND t.id <= ?1\n"
      "AND t.timestamp < ?2\n"
      ")\n"
      "AND NOT EXISTS (\n"
      "SELECT 1 FROM audio_transcriptions t2\n"
      "WHERE t2.audio_chunk_id = ac.id\n"
      "AND (t2.id > ?1 OR t2.timestamp >= ?2)\n"
      ")\n"
      "){}\n"
      ")",
      evicted_clause, untranscribed);
  return read_candidates(connection, sql, synced_transcription_id, cutoff, "audio_chunks",
                         "audio_chunk");
}

// Records the deletion so that the collect functions don't return the row again: they skip rows
// with evicted_at set or with a NULL file_path. Both id and path must match, so a row that got
// another path since it was collected isn't touched, and an update that matches no row counts as
// success.
Result<void> mark_deleted_recording_paths(const Connection& connection, std::string_view table,
                                          const std::vector<Candidate>& deleted,
                                          std::string_view label) {
  auto evicted = has_column(connection, table, "evicted_at");
  if (!evicted) return fail(std::move(evicted.error()));
  const std::string now = eviction_timestamp();
  // COALESCE keeps an eviction time that is already set, so marking a row twice doesn't move it
  // forward. That matters to the sibling sweep, which compares file times with this value.
  const std::string sql =
      *evicted
          ? fmt::format(
                "UPDATE {} SET evicted_at = COALESCE(evicted_at, ?3) WHERE id = ?1 AND "
                "file_path = ?2",
                table)
          : fmt::format("UPDATE {} SET file_path = NULL WHERE id = ?1 AND file_path = ?2", table);
  for (const Candidate& target : deleted) {
    // The lambda returns the bare error, and the code after it adds the label and the row id in
    // one place.
    auto run = [&]() -> Result<void> {
      auto statement = connection.prepare(sql);
      if (!statement) return fail(std::move(statement.error()));
      if (auto bound = statement->bind_int64(1, target.id); !bound) return bound;
      if (auto bound = statement->bind_text(2, target.path); !bound) return bound;
      if (*evicted) {
        if (auto bound = statement->bind_text(3, now); !bound) return bound;
      }
      auto done = statement->step();
      if (!done) return fail(std::move(done.error()));
      return {};
    };
    if (auto ran = run(); !ran) {
      if (*evicted) return fail("Failed to mark {} {} evicted: {}", label, target.id, ran.error());
      return fail("Failed to clear {} path {}: {}", label, target.id, ran.error());
    }
  }
  return {};
}

// Runs videos, then audio, then images, and stops at the first failure, leaving the later groups
// unmarked.
Result<void> clear_deleted_db_paths(const Connection& connection,
                                    const std::vector<Candidate>& videos,
                                    const std::vector<Candidate>& audio,
                                    const std::vector<Candidate>& images) {
  if (auto marked = mark_deleted_recording_paths(connection, "video_chunks", videos, "video chunk");
      !marked)
    return marked;
  if (auto marked = mark_deleted_recording_paths(connection, "audio_chunks", audio, "audio chunk");
      !marked)
    return marked;
  auto snapshot = has_column(connection, "frames", "snapshot_path");
  if (!snapshot) return fail(std::move(snapshot.error()));
  // Without the column there is no path to clear, so this is success.
  if (!*snapshot) return {};
  // Images are matched by path alone, so all frames that share a snapshot file are cleared
  // together; the candidate's id isn't used.
  for (const Candidate& image : images) {
    auto run = [&]() -> Result<void> {
      auto statement =
          connection.prepare("UPDATE frames SET snapshot_path = NULL WHERE snapshot_path = ?1");
      if (!statement) return fail(std::move(statement.error()));
      if (auto bound = statement->bind_text(1, image.path); !bound) return bound;
      auto done = statement->step();
      if (!done) return fail(std::move(done.error()));
      return {};
    };
    if (auto ran = run(); !ran)
      return fail("Failed to clear frame snapshot path {}: {}", image.path, ran.error());
  }
  return {};
}

// Deletes events up to the cursor that are also older than the cutoff, and returns how many went.
// A cursor of zero or less, a missing table or a missing column gives 0. Events of sessions that
// await input are spared when the table records sessions.
Result<std::uint64_t> delete_synced_ui_events(const Connection& connection, std::int64_t cursor,
                                              std::string_view cutoff) {
  if (cursor <= 0) return std::uint64_t{0};
  for (std::string_view column : {"id", "timestamp"}) {
    auto present = has_column(connection, "ui_events", column);
    if (!present) return fail(std::move(present.error()));
    if (!*present) return std::uint64_t{0};
  }
  std::string sql = "DELETE FROM ui_events WHERE id <= ?1 AND timestamp < ?2";
  auto session = has_column(connection, "ui_events", "session_id");
  if (!session) return fail(std::move(session.error()));
  std::string spared = "[]";
  if (*session) {
    auto awaiting = session_health::sessions_awaiting_input_inventory();
    // If the list of waiting sessions can't be read, nothing is deleted, since their events
    // couldn't be told apart from the rest.
    if (!awaiting) return fail(std::move(awaiting.error()));
    spared = json::dump_compact(json::Json(*awaiting));
    // The IS NULL test is needed because NULL NOT IN a non-empty list is NULL, which would keep
    // events without a session. Passing the list as JSON lets one parameter carry any number of
    // sessions.
    sql += " AND (session_id IS NULL OR session_id NOT IN (SELECT value FROM json_each(?3)))";
  }
  auto run = [&]() -> Result<std::uint64_t> {
    auto statement = connection.prepare(sql);
    if (!statement) return fail(std::move(statement.error()));
    if (auto bound = statement->bind_int64(1, cursor); !bound) return fail(bound.error());
    if (auto bound = statement->bind_text(2, cutoff); !bound) return fail(bound.error());
    // ?3 exists only when the session clause was added; binding it otherwise would fail.
    if (*session) {
      if (auto bound = statement->bind_text(3, spared); !bound) return fail(bound.error());
    }
    auto done = statement->step();
    if (!done) return fail(std::move(done.error()));
    // changes() reports on the latest completed statement of the connection, so it must be read
    // before another write runs.
    return static_cast<std::uint64_t>(connection.changes());
  };
  auto deleted = run();
  if (!deleted) return fail("Failed to delete synced UI events: {}", deleted.error());
  return deleted;
}

// Returns those of the given ids that have no row in the table. If the table or its id column is
// missing the result is empty, so a caller doesn't see every id reported as gone.
Result<std::set<std::int64_t>> ids_without_rows(const Connection& connection,
                                                sqlite::Identifier table,
                                                const std::set<std::int64_t>& ids) {
  if (ids.empty()) return std::set<std::int64_t>();
  auto present = has_column(connection, table.text(), "id");
  if (!present) return fail(std::move(present.error()));
  if (!*present) return std::set<std::int64_t>();
  const auto failed = [&](const std::string& error) {
    return fail("Failed to look up {} rows: {}", table.text(), error);
  };
  // Ids close together (the chunks of months of recording): one walk over their range of
  // the table costs less than a lookup each. Few and far apart (frames among millions): a
  // lookup each.
  const std::int64_t low = *ids.begin();
  const std::int64_t high = *ids.rbegin();
  // Walks when the ids fill about a quarter of their range: for 100 to 500 the span is 400, so 100
  // ids or more lead to a walk and 99 to lookups. A single id has span 0 and walks. The
  // subtraction is unsigned, so a range wider than a signed 64-bit value doesn't overflow.
  const bool walk = ids.size() >= (static_cast<std::uint64_t>(high) - low) / 4;
  auto statement = connection.prepare(
      walk ? fmt::format("SELECT id FROM {} WHERE id BETWEEN ?1 AND ?2", table.text())
           : fmt::format("SELECT j.value FROM json_each(?1) AS j WHERE NOT EXISTS (SELECT 1 "
                         "FROM {} WHERE id = j.value)",
                         table.text()));
  if (!statement) return failed(statement.error());
  // The walk binds the two ends of the range, while the lookup binds the whole set as one JSON
  // array.
  Result<void> bound = walk ? statement->bind_int64(1, low)
                            : statement->bind_text(1, json::dump_compact(json::Json(ids)));
  if (bound && walk) bound = statement->bind_int64(2, high);
  if (!bound) return failed(bound.error());
  // The two queries return opposite things. The walk yields ids that exist, so the set starts full
  // and loses them; the lookup yields missing ids, so it starts empty and gains them. For ids 1,
  // 2, 3 with row 2 absent, both end with {2}.
  std::set<std::int64_t> gone = walk ? ids : std::set<std::int64_t>();
  for (;;) {
    auto more = statement->step();
    if (!more) return failed(more.error());
    if (!*more) break;
    auto id = statement->read_i64(0);
    if (!id) return failed(id.error());
    if (walk) {
      // The range can hold rows that weren't asked about; erasing an id that isn't in the set does
      // nothing.
      gone.erase(*id);
    } else {
      gone.insert(*id);
    }
  }
  return gone;
}

}  // namespace framewell::sync::cleanup
