#include "sync/db_reader/session_ranges.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "observability/log.h"
#include "sync/db_reader/access.h"

namespace framewell::sync::db_reader::session_ranges {

namespace {

// The events that make up a session's range, as the plain aggregate selects them.
constexpr std::string_view kCounted =
    "session_id IS NOT NULL AND TRIM(session_id) <> '' AND timestamp IS NOT NULL AND "
    "TRIM(timestamp) <> ''";

// ---------------------------------------------------------------------------
// Session keys

// A session id as bytes that compare as SQLite groups and orders the column's values:
// numbers before text before blobs, text and blobs byte by byte, equal numbers (1 and 1.0)
// alike. Ids that are not valid text are kept like any other, so that the ranges stay
// exact; only a read whose answer is one of them goes to the plain statement.
constexpr char kNumber = 1;
constexpr char kText = 2;
constexpr char kBlob = 3;

void append_number(std::string& key, double value) {
  // Whole numbers in the 64-bit range as integers, so that 1.0 meets 1.
  if (std::isfinite(value) && value == std::trunc(value) && value >= -0x1p63 && value < 0x1p63) {
    fmt::format_to(std::back_inserter(key), "{}", static_cast<std::int64_t>(value));
    return;
  }
  char text[32];
  const auto written = std::to_chars(std::begin(text), std::end(text), value);
  key.append(text, written.ptr);
}

// Writes the key of the row's column into `key`, reusing its storage.
void read_key(const sqlite::Statement& row, int column, std::string& key) {
  key.clear();
  switch (row.column_type(column)) {
    case sqlite::ValueType::Integer:
      key += kNumber;
      fmt::format_to(std::back_inserter(key), "{}", row.column_int64(column));
      return;
    case sqlite::ValueType::Real:
      key += kNumber;
      append_number(key, row.column_double(column));
      return;
    case sqlite::ValueType::Text:
      key += kText;
      key += row.column_text(column);
      return;
    case sqlite::ValueType::Blob:
      key += kBlob;
      key += row.column_text(column);  // the blob's bytes
      return;
    case sqlite::ValueType::Null:
      return;  // never counted
  }
}

Result<void> bind_key(sqlite::Statement& statement, int index, std::string_view key) {
  const std::string_view value = key.substr(1);
  switch (key.front()) {
    case kText:
      return statement.bind_text(index, value);
    case kBlob:
      return statement.bind_blob(index, value);
    default: {
      std::int64_t integer = 0;
      const auto as_integer = std::from_chars(value.data(), value.data() + value.size(), integer);
      if (as_integer.ec == std::errc{} && as_integer.ptr == value.data() + value.size())
        return statement.bind_int64(index, integer);
      double real = 0;
      std::from_chars(value.data(), value.data() + value.size(), real);
      return statement.bind_double(index, real);
    }
  }
}

// The session id a frame row can carry: text that is valid UTF-8.
std::optional<std::string_view> answerable(std::string_view key) {
  if (key.empty() || key.front() != kText) return std::nullopt;
  const std::string_view text = key.substr(1);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

// ---------------------------------------------------------------------------
// Ranges, and an index of them by start

struct Range {
  double start = 0;
  double end = 0;
  // Events that hold the two ends: while both are still there unchanged, no deletion can
  // have moved the range.
  std::int64_t start_event = 0;
  std::int64_t end_event = 0;
  // The read that last found both end events in place (or summed the range up): for the
  // rest of that read the range is its session's exact range.
  std::uint64_t checked_in = 0;

  // The index's links: a treap ordered by start, then by key from last to first, so that
  // of the ranges that contain a time the one met last started last (and, of those
  // starting together, comes first as SQLite orders the groups, as the aggregate picks).
  const std::string* key = nullptr;
  Range* left = nullptr;
  Range* right = nullptr;
  std::uint64_t priority = 0;
  double max_end = 0;  // the latest end in this subtree
};

bool before(const Range& a, const Range& b) {
  return a.start < b.start || (a.start == b.start && *a.key > *b.key);
}

void update(Range* node) {
  node->max_end = node->end;
  if (node->left != nullptr) node->max_end = std::max(node->max_end, node->left->max_end);
  if (node->right != nullptr) node->max_end = std::max(node->max_end, node->right->max_end);
}

// The ranges of `tree` before `pivot` go to `lower`, the rest to `upper`.
void split(Range* tree, const Range& pivot, Range*& lower, Range*& upper) {
  if (tree == nullptr) {
    lower = upper = nullptr;
  } else if (before(*tree, pivot)) {
    split(tree->right, pivot, tree->right, upper);
    lower = tree;
    update(tree);
  } else {
    split(tree->left, pivot, lower, tree->left);
    upper = tree;
    update(tree);
  }
}

// Every range of `lower` comes before every range of `upper`.
Range* merge(Range* lower, Range* upper) {
  if (lower == nullptr) return upper;
  if (upper == nullptr) return lower;
  if (lower->priority > upper->priority) {
    lower->right = merge(lower->right, upper);
    update(lower);
    return lower;
  }
  upper->left = merge(lower, upper->left);
  update(upper);
  return upper;
}

Range* insert(Range* tree, Range* node) {
  if (tree == nullptr || node->priority > tree->priority) {
    split(tree, *node, node->left, node->right);
    update(node);
    return node;
  }
  if (before(*node, *tree)) {
    tree->left = insert(tree->left, node);
  } else {
    tree->right = insert(tree->right, node);
  }
  update(tree);
  return tree;
}

// `node` must be in the tree, unchanged since it went in.
Range* erase(Range* tree, Range* node) {
  if (tree == node) return merge(node->left, node->right);
  if (before(*node, *tree)) {
    tree->left = erase(tree->left, node);
  } else {
    tree->right = erase(tree->right, node);
  }
  update(tree);
  return tree;
}

// The ranges that contain `day`, in index order. A subtree whose latest end lies before
// the day is skipped whole, so this costs about the ranges found times the tree's height.
void containing(Range* tree, double day, std::vector<Range*>& found) {
  if (tree == nullptr || tree->max_end < day) return;
  containing(tree->left, day, found);
  if (tree->start > day) return;
  if (tree->end >= day) found.push_back(tree);
  containing(tree->right, day, found);
}

// ---------------------------------------------------------------------------
// The kept state

struct Kept {
  // The database file (local_db_fingerprint's text for the file SQLite reads) and its
  // modification time at the last read.
  std::string database;
  std::int64_t modified_ns = 0;
  // When every event was last summed up.
  base::Clock::TimePoint counted_at{};
  // Every event up to this row id is folded into `ranges` (none when there was none).
  std::optional<std::int64_t> newest_event;
  // That event as SQLite quotes its session and time: when it is gone or changed, ids below
  // it may have been handed out again, and nothing kept can be trusted.
  std::string newest_event_text;
  // The lowest row id at the last read: the cleanup deletes the oldest events, so an id
  // below it means events came back (an older copy of the file put back in place).
  std::optional<std::int64_t> oldest_event;
  std::map<std::string, Range, std::less<>> ranges;
  Range* index = nullptr;
  // False while a full count folds events in; the index is built once at its end.
  bool indexed = false;
  std::uint64_t reads = 0;
  std::uint64_t priorities = 0;

  Range& add(std::string_view session, std::int64_t event, double day) {
    auto& [key, range] = *ranges.emplace(std::string(session), Range{}).first;
    range.start = range.end = day;
    range.start_event = range.end_event = event;
    range.key = &key;
    // splitmix64: well-spread priorities keep the treap's height near 2 log2 of its size.
    std::uint64_t z = (priorities += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    range.priority = z ^ (z >> 31);
    if (indexed) index = insert(index, &range);
    return range;
  }

  void widen(Range& range, std::int64_t event, double day) {
    if (range.start <= day && day <= range.end) return;
    if (indexed) index = erase(index, &range);
    if (day < range.start) {
      range.start = day;
      range.start_event = event;
    } else {
      range.end = day;
      range.end_event = event;
    }
    if (indexed) index = insert(index, &range);
  }

  void remove(std::map<std::string, Range, std::less<>>::iterator found) {
    if (indexed) index = erase(index, &found->second);
    ranges.erase(found);
  }

  void build_index() {
    for (auto& entry : ranges) index = insert(index, &entry.second);
    indexed = true;
  }
};

using KeptRanges = std::optional<Kept>;

constexpr std::string_view kLogTarget = "framewell_poc_lib::sync::db_reader";

// Folds the events that `statement` yields (row id, session id, julian day).
Result<void> fold_rows(sqlite::Statement& statement, Kept& into) {
  std::string key;
  std::string last_key;
  Range* last = nullptr;
  for (;;) {
    auto stepped = statement.step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (!*stepped) return {};
    if (statement.column_type(2) == sqlite::ValueType::Null)
      continue;  // a time that does not parse
    read_key(statement, 1, key);
    const std::int64_t event = statement.column_int64(0);
    const double day = statement.column_double(2);
    // Events come in id order, mostly many of one session in a row.
    if (last == nullptr || key != last_key) {
      auto found = into.ranges.find(key);
      if (found == into.ranges.end()) {
        last = &into.add(key, event, day);
        last_key = key;
        continue;
      }
      last = &found->second;
      last_key = key;
    }
    into.widen(*last, event, day);
  }
}

Result<std::optional<std::string>> event_text(const sqlite::Connection& connection,
                                              std::int64_t event) {
  auto statement = connection.prepare(
      "SELECT quote(session_id) || ' ' || quote(timestamp) FROM ui_events WHERE rowid = ?1");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_int64(1, event); !bound) return fail(std::move(bound.error()));
  auto stepped = statement->step();
  if (!stepped) return fail(std::move(stepped.error()));
  if (!*stepped) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(statement->column_text(0))};
}

// The lowest and the highest row id; none in an empty table.
struct EventBounds {
  std::optional<std::int64_t> oldest;
  std::optional<std::int64_t> newest;
};

// Two subqueries, so that SQLite answers each from one end of the row-id tree.
Result<EventBounds> event_bounds(const sqlite::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT (SELECT MIN(rowid) FROM ui_events), (SELECT MAX(rowid) FROM ui_events)");
  if (!statement) return fail(std::move(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return fail(std::move(stepped.error()));
  if (!*stepped) return fail("no row");
  auto oldest = statement->read_optional_i64(0);
  if (!oldest) return fail(std::move(oldest.error()));
  auto newest = statement->read_optional_i64(1);
  if (!newest) return fail(std::move(newest.error()));
  return EventBounds{*oldest, *newest};
}

// Folds the counted events with ids above `after` (all when none) up to the newest, which
// becomes the newest event folded in.
Result<void> fold_events_after(const sqlite::Connection& connection, Kept& into,
                               std::optional<std::int64_t> after, const EventBounds& bounds) {
  into.oldest_event = bounds.oldest;
  if (!bounds.newest || (after && *bounds.newest <= *after)) return {};
  auto added = connection.prepare(
      fmt::format("SELECT rowid, session_id, julianday(timestamp) FROM ui_events WHERE {}rowid "
                  "<= ?1 AND {}",
                  after ? "rowid > ?2 AND " : "", kCounted));
  if (!added) return fail(std::move(added.error()));
  if (auto bound = added->bind_int64(1, *bounds.newest); !bound)
    return fail(std::move(bound.error()));
  if (after) {
    if (auto bound = added->bind_int64(2, *after); !bound) return fail(std::move(bound.error()));
  }
  if (auto folded = fold_rows(*added, into); !folded) return folded;
  auto text = event_text(connection, *bounds.newest);
  if (!text) return fail(std::move(text.error()));
  into.newest_event = bounds.newest;
  into.newest_event_text = text->value_or("");
  return {};
}

// Sums every event up anew.
Result<void> count_all(KeptRanges& kept, const sqlite::Connection& connection,
                       const HeldDbFile& file, base::Clock::TimePoint now) {
  kept.emplace();
  kept->database = file.fingerprint;
  kept->modified_ns = file.modified_ns;
  kept->counted_at = now;
  auto bounds = event_bounds(connection);
  if (!bounds) return fail(std::move(bounds.error()));
  if (auto folded = fold_events_after(connection, *kept, std::nullopt, *bounds); !folded)
    return folded;
  kept->build_index();
  return {};
}

// Brings the kept ranges up to the database's events; sums everything up anew when they
// cannot be brought up to date.
Result<void> refresh(KeptRanges& kept, const sqlite::Connection& connection,
                     const HeldDbFile& file, base::Clock::TimePoint now) {
  if (!kept || !kept->newest_event || kept->database != file.fingerprint ||
      file.modified_ns < kept->modified_ns || now - kept->counted_at >= RECOUNT_AFTER)
    return count_all(kept, connection, file, now);
  kept->modified_ns = file.modified_ns;

  auto bounds = event_bounds(connection);
  if (!bounds) return fail(std::move(bounds.error()));
  if (!bounds->oldest || *bounds->oldest < *kept->oldest_event)
    return count_all(kept, connection, file, now);
  auto text = event_text(connection, *kept->newest_event);
  if (!text) return fail(std::move(text.error()));
  if (*text != kept->newest_event_text) return count_all(kept, connection, file, now);
  return fold_events_after(connection, *kept, kept->newest_event, *bounds);
}

// Makes the ranges that answer for a time exact before they answer.
class Checker {
 public:
  Checker(Kept& kept, const sqlite::Connection& connection)
      : kept_(kept), connection_(connection) {}

  // The session whose range contains `day` and started last; null when none does. Every
  // range that contains the day is made exact first: a kept range covers at least its
  // session's range, so one that has narrowed since may no longer contain the day, or may
  // now start after the others.
  Result<const std::string*> session_at(double day) {
    for (;;) {
      found_.clear();
      containing(kept_.index, day, found_);
      stale_.clear();
      for (Range* range : found_) {
        if (range->checked_in == kept_.reads) continue;
        auto holds = ends_hold(*range);
        if (!holds) return fail(std::move(holds.error()));
        if (*holds) {
          range->checked_in = kept_.reads;
        } else {
          stale_.push_back(*range->key);
        }
      }
      if (stale_.empty()) break;
      for (const std::string& session : stale_) {
        if (auto counted = count_session(session); !counted)
          return fail(std::move(counted.error()));
      }
    }
    if (found_.empty()) return nullptr;
    return found_.back()->key;
  }

 private:
  // True while the events at both ends still count for the session at the same times.
  Result<bool> ends_hold(const Range& range) {
    if (!lookup_) {
      auto prepared = connection_.prepare(fmt::format(
          "SELECT session_id, julianday(timestamp) FROM ui_events WHERE rowid = ?1 AND {}",
          kCounted));
      if (!prepared) return fail(std::move(prepared.error()));
      lookup_ = std::move(*prepared);
    }
    for (const auto& [event, day] :
         {std::pair{range.start_event, range.start}, std::pair{range.end_event, range.end}}) {
      if (auto reset = lookup_->reset(); !reset) return fail(std::move(reset.error()));
      if (auto bound = lookup_->bind_int64(1, event); !bound) return fail(std::move(bound.error()));
      auto stepped = lookup_->step();
      if (!stepped) return fail(std::move(stepped.error()));
      if (!*stepped || lookup_->column_type(1) == sqlite::ValueType::Null ||
          lookup_->column_double(1) != day)
        return false;
      read_key(*lookup_, 0, key_);
      if (key_ != *range.key) return false;
    }
    return true;
  }

  // Sums the session's range up anew from its events (the cleanup deletes old events, so
  // a range's ends go).
  Result<void> count_session(const std::string& session) {
    if (auto found = kept_.ranges.find(session); found != kept_.ranges.end()) kept_.remove(found);
    if (!again_) {
      auto prepared = connection_.prepare(fmt::format(
          "SELECT rowid, session_id, julianday(timestamp) FROM ui_events WHERE session_id = ?1 "
          "AND rowid <= ?2 AND {}",
          kCounted));
      if (!prepared) return fail(std::move(prepared.error()));
      again_ = std::move(*prepared);
    }
    if (auto reset = again_->reset(); !reset) return fail(std::move(reset.error()));
    if (auto bound = bind_key(*again_, 1, session); !bound) return fail(std::move(bound.error()));
    if (auto bound = again_->bind_int64(2, kept_.newest_event.value_or(0)); !bound)
      return fail(std::move(bound.error()));
    if (auto folded = fold_rows(*again_, kept_); !folded) return folded;
    if (auto found = kept_.ranges.find(session); found != kept_.ranges.end())
      found->second.checked_in = kept_.reads;
    return {};
  }

  Kept& kept_;
  const sqlite::Connection& connection_;
  std::optional<sqlite::Statement> lookup_;
  std::optional<sqlite::Statement> again_;
  std::string key_;
  std::vector<Range*> found_;
  std::vector<std::string> stale_;
};

// Nothing (with the kept ranges still good) when an answer is a session id no frame row
// can carry.
Result<std::optional<std::vector<std::optional<std::string>>>> answer(
    KeptRanges& kept, base::Clock& clock, const sqlite::Connection& connection,
    const HeldDbFile& file, const std::vector<std::optional<double>>& julian_days) {
  if (auto refreshed = refresh(kept, connection, file, clock.now()); !refreshed)
    return fail(std::move(refreshed.error()));
  ++kept->reads;
  Checker checker(*kept, connection);
  std::vector<std::optional<std::string>> sessions;
  sessions.reserve(julian_days.size());
  for (const auto& day : julian_days) {
    if (!day) {
      sessions.emplace_back();
      continue;
    }
    auto session = checker.session_at(*day);
    if (!session) return fail(std::move(session.error()));
    if (*session == nullptr) {
      sessions.emplace_back();
      continue;
    }
    auto text = answerable(**session);
    if (!text) return std::optional<std::vector<std::optional<std::string>>>{};
    sessions.emplace_back(std::string(*text));
  }
  return std::optional{std::move(sessions)};
}

}  // namespace

struct Ranges::State {
  KeptRanges kept;
  // Why the kept ranges last left a read to the full statement. A reason is logged when it
  // first appears, not at every read that follows.
  std::string reported_fallback;
};

Ranges::Ranges(base::Clock& clock) : clock_(clock), state_(std::make_unique<State>()) {}

Ranges::~Ranges() = default;

Ranges& program_ranges() {
  static Ranges ranges;
  return ranges;
}

Read::Read(Ranges& ranges) : ranges_(ranges), lock_(ranges.mutex_) {}

std::optional<std::vector<std::optional<std::string>>> Read::sessions_at(
    const sqlite::Connection& connection, const std::vector<std::optional<double>>& julian_days) {
  // Without a certain file the ranges of one file could be stored under another's name.
  auto file = held_db_file(connection);
  if (!file) {
    fall_back(fmt::format("the capture database file cannot be told for certain: {}", file.error()));
    return std::nullopt;
  }
  auto sessions = answer(ranges_.state_->kept, ranges_.clock_, connection, *file, julian_days);
  if (!sessions) {
    // Half brought up to date, the ranges cannot be trusted.
    ranges_.state_->kept.reset();
    fall_back(fmt::format("the kept ranges could not be brought up to date: {}", sessions.error()));
    return std::nullopt;
  }
  return std::move(*sessions);
}

void Read::fall_back(std::string reason) {
  std::string& reported = ranges_.state_->reported_fallback;
  if (reason == reported) return;
  observability::log_warn(kLogTarget, "Frame sessions are read with the full statement: {}",
                          reason);
  reported = std::move(reason);
}

}  // namespace framewell::sync::db_reader::session_ranges
