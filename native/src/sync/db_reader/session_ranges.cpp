#include "sync/db_reader/session_ranges.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "sync/db_reader/access.h"

namespace framewell::sync::db_reader::session_ranges {

namespace {

// The events that make up a session's range, as the plain aggregate selects them.
constexpr std::string_view kCounted =
    "session_id IS NOT NULL AND TRIM(session_id) <> '' AND timestamp IS NOT NULL AND "
    "TRIM(timestamp) <> ''";

struct Range {
  double start = 0;
  double end = 0;
  // Events that hold the two ends: while both are still there unchanged, no deletion can
  // have moved the range.
  std::int64_t start_event = 0;
  std::int64_t end_event = 0;
};

struct Kept {
  std::string database;
  // Every event up to this row id is folded into `ranges`.
  std::int64_t newest_event = 0;
  // That event as SQLite quotes its session and time: when it is gone or changed, ids below
  // it may have been handed out again, and nothing kept can be trusted.
  std::string newest_event_text;
  // By session id in byte order, which is SQLite's order of the groups: where two ranges
  // that contain a time start together, the first of them answers, as the aggregate does.
  std::map<std::string, Range, std::less<>> ranges;
  // False once an event's session id is not text: the aggregate answers those reads.
  bool answerable = true;
};

std::mutex kept_mutex;
std::optional<Kept> kept;

void fold(std::map<std::string, Range, std::less<>>& ranges, std::string_view session,
          std::int64_t event, double day) {
  auto found = ranges.find(session);
  if (found == ranges.end()) {
    ranges.emplace(std::string(session), Range{day, day, event, event});
    return;
  }
  Range& range = found->second;
  if (day < range.start) {
    range.start = day;
    range.start_event = event;
  }
  if (day > range.end) {
    range.end = day;
    range.end_event = event;
  }
}

// A session id the ranges can key: present text that is valid UTF-8.
std::optional<std::string_view> session_text(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != sqlite::ValueType::Text) return std::nullopt;
  std::string_view text = row.column_text(column);
  if (!sqlite::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Folds the counted events that `statement` yields (row id, session id, julian day); false
// when one cannot be kept.
bool fold_rows(sqlite::Statement& statement, Kept& into) {
  for (;;) {
    auto stepped = statement.step();
    if (!stepped) return false;
    if (!*stepped) return true;
    auto session = session_text(statement, 1);
    if (!session) {
      into.answerable = false;
      return false;
    }
    if (statement.column_type(2) == sqlite::ValueType::Null)
      continue;  // a time that does not parse
    fold(into.ranges, *session, statement.column_int64(0), statement.column_double(2));
  }
}

std::optional<std::string> event_text(const sqlite::Connection& connection, std::int64_t event) {
  auto statement = connection.prepare(
      "SELECT quote(session_id) || ' ' || quote(timestamp) FROM ui_events "
      "WHERE rowid = ?1");
  if (!statement || !statement->bind_int64(1, event)) return std::nullopt;
  auto stepped = statement->step();
  if (!stepped || !*stepped) return std::nullopt;
  return std::string(statement->column_text(0));
}

// True when the event still counts for `session` at `day`.
bool still_holds(sqlite::Statement& lookup, std::int64_t event, std::string_view session,
                 double day) {
  if (!lookup.reset() || !lookup.bind_int64(1, event)) return false;
  auto stepped = lookup.step();
  if (!stepped || !*stepped) return false;
  auto found = session_text(lookup, 0);
  return found && *found == session && lookup.column_type(1) != sqlite::ValueType::Null &&
         lookup.column_double(1) == day;
}

// Brings `base` up to the database's events; false when it cannot.
bool refresh(const sqlite::Connection& connection, Kept& base) {
  if (base.newest_event > 0 &&
      event_text(connection, base.newest_event) != base.newest_event_text) {
    std::string database = std::move(base.database);
    base = Kept{};
    base.database = std::move(database);
  }

  // Ranges whose end events went (the cleanup deletes old events) are summed up anew.
  auto lookup = connection.prepare(fmt::format(
      "SELECT session_id, julianday(timestamp) FROM ui_events WHERE rowid = ?1 AND {}", kCounted));
  if (!lookup) return false;
  std::vector<std::string> moved;
  for (const auto& [session, range] : base.ranges) {
    if (!still_holds(*lookup, range.start_event, session, range.start) ||
        !still_holds(*lookup, range.end_event, session, range.end))
      moved.push_back(session);
  }
  if (!moved.empty()) {
    auto again = connection.prepare(fmt::format(
        "SELECT rowid, session_id, julianday(timestamp) FROM ui_events WHERE session_id = ?1 AND "
        "rowid <= ?2 AND {}",
        kCounted));
    if (!again) return false;
    for (const std::string& session : moved) {
      base.ranges.erase(session);
      if (!again->reset() || !again->bind_text(1, session) ||
          !again->bind_int64(2, base.newest_event) || !fold_rows(*again, base))
        return false;
    }
  }

  auto newest = connection.prepare("SELECT COALESCE(MAX(rowid), 0) FROM ui_events");
  if (!newest) return false;
  auto stepped = newest->step();
  if (!stepped || !*stepped) return false;
  const std::int64_t newest_event = newest->column_int64(0);
  if (newest_event > base.newest_event) {
    auto added = connection.prepare(fmt::format(
        "SELECT rowid, session_id, julianday(timestamp) FROM ui_events WHERE rowid > ?1 AND "
        "rowid <= ?2 AND {}",
        kCounted));
    if (!added || !added->bind_int64(1, base.newest_event) || !added->bind_int64(2, newest_event) ||
        !fold_rows(*added, base))
      return false;
    auto text = event_text(connection, newest_event);
    if (!text) return false;
    base.newest_event = newest_event;
    base.newest_event_text = std::move(*text);
  }
  return true;
}

std::optional<std::string> session_at(const Kept& ranges, std::optional<double> day) {
  if (!day) return std::nullopt;
  const std::pair<const std::string, Range>* best = nullptr;
  for (const auto& entry : ranges.ranges) {
    const Range& range = entry.second;
    if (range.start <= *day && *day <= range.end && (!best || range.start > best->second.start))
      best = &entry;
  }
  if (!best) return std::nullopt;
  return best->first;
}

}  // namespace

std::optional<std::vector<std::optional<std::string>>> sessions_at(
    const sqlite::Connection& connection, const std::vector<std::optional<double>>& julian_days) {
  auto database = local_db_fingerprint();
  if (!database) return std::nullopt;
  Kept base;
  {
    std::lock_guard lock(kept_mutex);
    if (kept && kept->database == *database) base = *kept;
  }
  if (base.database.empty()) base.database = *database;
  if (!base.answerable) return std::nullopt;

  const bool refreshed = refresh(connection, base);
  {
    std::lock_guard lock(kept_mutex);
    // An unanswerable database is remembered too, so its reads go straight to the aggregate.
    if (refreshed || !base.answerable) kept = base;
  }
  if (!refreshed) return std::nullopt;

  std::vector<std::optional<std::string>> sessions;
  sessions.reserve(julian_days.size());
  for (const auto& day : julian_days) sessions.push_back(session_at(base, day));
  return sessions;
}

void forget() {
  std::lock_guard lock(kept_mutex);
  kept.reset();
}

}  // namespace framewell::sync::db_reader::session_ranges
