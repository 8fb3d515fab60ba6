#include "cloud_logs/delivery/queue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/files/write_durably.h"
#include "base/ids.h"
#include "base/standard_error.h"
#include "cloud_logs/failure_file.h"

namespace framewell::cloud_logs {

using sqlite::Connection;
using sqlite::Statement;

namespace {

constexpr std::string_view kSchema = R"(
PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;
PRAGMA wal_autocheckpoint=256; PRAGMA journal_size_limit=1048576;
CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events (sequence INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT NOT NULL,
  endpoint TEXT NOT NULL, created_at INTEGER NOT NULL, payload TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS events_owner ON events(owner, endpoint, sequence);
)";

// SQLite's JSON functions fail the whole statement on one payload they cannot read, and with
// it every batch for good; a damaged database, one written before the event id index, or
// another program can hold such a row. So every field of a payload is read as
// `CASE WHEN json_valid(payload) THEN json_extract(payload, ...) END`: NULL when the payload
// is not JSON. CASE, unlike AND, never evaluates the branch it does not take.

// Every statement that looks an event up by id says it exactly so, which is what lets SQLite
// use the index made of it.
constexpr std::string_view kEventId =
    "CASE WHEN json_valid(payload) THEN json_extract(payload,'$.event_id') END";

// Made of the guarded expression, so a payload that is not JSON cannot keep it from being
// made; it replaces `events_id`, made of json_extract alone, which one such row kept from
// being made and so the queue from opening.
constexpr std::string_view kEventIdIndex = "events_event_id";

// Rows repeating an earlier row's event id that one open sets aside before it makes the
// index: a bound on the work an open does on a database full of them.
constexpr int kMaxRepeatedRowsPerOpen = 100;

// Warnings, errors and unreadable engine lines leave only when the server has them. A payload
// that is not JSON is none of these: it can never be sent.
constexpr std::string_view kUnprotected =
    "coalesce(CASE WHEN json_valid(payload) THEN json_extract(payload,'$.level') END,'') "
    "NOT IN ('WARN','ERROR') AND "
    "coalesce(CASE WHEN json_valid(payload) THEN json_extract(payload,'$.failure_context') END,"
    "0)=0";

std::string oldest_unprotected() {
  return fmt::format(
      "sequence IN (SELECT sequence FROM events WHERE {} ORDER BY sequence LIMIT {})", kUnprotected,
      kDiscardStep);
}

constexpr std::string_view kOlderThanAgeLimit = "created_at < unixepoch('now', '-7 days')";

// Past the cap with nothing unprotected left, the oldest protected events go too: while
// nobody signs in nothing is delivered, and warnings alone must not fill the disk.
// Ten at a time, not a hundred: these are the events worth keeping.
constexpr std::string_view kOldestProtected =
    "sequence IN (SELECT sequence FROM events WHERE acknowledged=0 ORDER BY sequence LIMIT 10)";

// Events of another user can leave only when that user signs in again; past the age limit
// they go whatever their level.
constexpr std::string_view kOtherUsersPastAgeLimit =
    "created_at < unixepoch('now', '-7 days') AND owner NOT IN (?1, '')";

void print_line(const std::string& line) {
  standard_error::print_line(std::string_view(line));
}

Result<std::int64_t> query_i64(const Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return fail(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail("no row");
  return statement->column_int64(0);
}

// Rolls back unless committed, so every early return leaves the database as it was.
class Transaction {
 public:
  static Result<Transaction> begin(const Connection& connection, std::string_view begin_sql) {
    if (auto begun = connection.execute_batch(begin_sql); !begun) return fail(begun.error());
    return Transaction(connection);
  }
  Transaction(Transaction&& other) noexcept
      : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}
  Transaction(const Transaction&) = delete;
  ~Transaction() {
    if (open_) (void)connection_.execute_batch("ROLLBACK");
  }
  Result<void> commit() {
    auto committed = connection_.execute_batch("COMMIT");
    if (committed) open_ = false;
    return committed;
  }

 private:
  explicit Transaction(const Connection& connection) : connection_(connection) {}
  const Connection& connection_;
  bool open_ = true;
};

// Free bytes of the volume holding `path`: the path's nearest existing ancestor is asked.
std::optional<std::uint64_t> volume_available_bytes(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path probe = path;
  while (!probe.empty()) {
    auto canonical = std::filesystem::canonical(probe, error);
    if (!error) {
      probe = canonical;
      break;
    }
    if (!probe.has_parent_path() || probe.parent_path() == probe) {
      probe = path;
      break;
    }
    probe = probe.parent_path();
  }
  struct statvfs info {};
  if (::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::uint64_t saturating_product(std::int64_t a, std::int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  auto ua = static_cast<std::uint64_t>(a);
  auto ub = static_cast<std::uint64_t>(b);
  if (ua > std::numeric_limits<std::uint64_t>::max() / ub)
    return std::numeric_limits<std::uint64_t>::max();
  return ua * ub;
}

std::uint64_t saturating_double(std::uint64_t value) {
  return value > std::numeric_limits<std::uint64_t>::max() / 2
             ? std::numeric_limits<std::uint64_t>::max()
             : value * 2;
}

// `dropped_events` of a posted batch; 0 when missing, not an integer or out of range.
std::int64_t reported_dropped(const json::Json& batch) {
  if (!batch.is_object()) return 0;
  auto found = batch.find("dropped_events");
  if (found == batch.end()) return 0;
  if (found->is_number_integer() && !found->is_number_unsigned()) return found->get<std::int64_t>();
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(value);
  }
  return 0;
}

// The server can only acknowledge an event it can name: a failure file whose event is
// anything else would sit at the head of every batch and block delivery for good.
std::optional<std::string> unacknowledgeable(const json::Json& event) {
  if (!event.is_object()) return "event is not an object";
  auto id = event.find("event_id");
  if (id == event.end() || !id->is_string() || !is_uuid(id->get_ref<const std::string&>()))
    return "event has no UUID event_id";
  return std::nullopt;
}

}  // namespace

std::optional<Queue::FileStamp> Queue::stamp_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  const auto ns = [](const timespec& at) {
    return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
  };
  return FileStamp{static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::int64_t>(info.st_size),
                   ns(info.st_mtim),
                   ns(info.st_ctim),
                   static_cast<std::uint32_t>(info.st_mode)};
}

bool is_uuid(std::string_view text) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  if (text.size() == 32) {
    for (char c : text)
      if (!hex(c)) return false;
    return true;
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

Queue::Queue(Connection connection, std::string installation_id, std::filesystem::path failure_dir,
             std::int64_t queued_bytes, QueueLimits limits)
    : connection_(std::move(connection)),
      installation_id_(std::move(installation_id)),
      failure_dir_(std::move(failure_dir)),
      queued_bytes_(queued_bytes),
      limits_(limits) {}

Result<Queue> Queue::open(const std::filesystem::path& path, QueueLimits limits) {
  if (path.has_parent_path()) {
    // Owner-only whatever the umask: the queue holds what was logged.
    if (auto made = fs::create_owner_only_dirs(path.parent_path()); !made) {
      return fail(std::move(made.error()));
    }
  }
  // One open, SQLite's, checks and creates the file: owner-only (its journal files take the
  // same mode), never through a link, and a FIFO or a device in its place is refused rather
  // than waited on.
  auto connection = Connection::open(path,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                         SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                     5000);
  if (!connection) return fail(std::move(connection.error()));
  if (auto schema = connection->execute_batch(kSchema); !schema) return fail(schema.error());

  {
    auto transaction = Transaction::begin(*connection, "BEGIN IMMEDIATE");
    if (!transaction) return fail(std::move(transaction.error()));
    auto has_column = query_i64(*connection,
                                "SELECT EXISTS(SELECT 1 FROM pragma_table_info('events') "
                                "WHERE name='acknowledged')");
    if (!has_column) return fail(std::move(has_column.error()));
    if (*has_column == 0) {
      auto added = connection->execute_batch(
          "ALTER TABLE events ADD COLUMN acknowledged INTEGER NOT NULL DEFAULT 0");
      if (!added) return fail(added.error());
    }
    if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  }

  auto insert_id =
      connection->prepare("INSERT OR IGNORE INTO metadata VALUES ('installation_id', ?1)");
  if (!insert_id) return fail(std::move(insert_id.error()));
  if (auto bound = insert_id->bind_text(1, ids::new_uuid_v4()); !bound) return fail(bound.error());
  if (auto ran = insert_id->step(); !ran) return fail(std::move(ran.error()));
  if (auto ran =
          connection->execute_batch("INSERT OR IGNORE INTO metadata VALUES ('dropped', '0')");
      !ran)
    return fail(ran.error());

  auto read_id = connection->prepare("SELECT value FROM metadata WHERE key='installation_id'");
  if (!read_id) return fail(std::move(read_id.error()));
  auto row = read_id->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail("installation_id is missing");
  auto installation_id = read_id->read_text(0);
  if (!installation_id) return fail(std::move(installation_id.error()));

  auto queued_bytes =
      query_i64(*connection, "SELECT coalesce(sum(length(CAST(payload AS BLOB))),0) FROM events");
  if (!queued_bytes) return fail(std::move(queued_bytes.error()));

  std::filesystem::path failure_dir = path;
  failure_dir.replace_extension("failures");
  Queue queue(std::move(*connection), std::move(*installation_id), std::move(failure_dir),
              *queued_bytes, limits);
  queue.index_event_ids();
  return queue;
}

void Queue::index_event_ids() {
  auto indexed = query_i64(
      connection_,
      fmt::format("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='index' AND name='{}')",
                  kEventIdIndex));
  if (indexed && *indexed != 0) return;

  // Only a row that repeats an earlier row's event id keeps a unique index from being made: a
  // database written without one may hold the same event twice. The first stays queued.
  struct Repeat {
    std::int64_t sequence;
    std::string payload;
  };
  std::vector<Repeat> repeats;
  {
    auto rows = connection_.prepare(
        fmt::format("SELECT sequence,payload FROM events WHERE sequence IN (SELECT sequence FROM ("
                    "SELECT sequence,row_number() OVER (PARTITION BY {0} ORDER BY sequence) AS nth "
                    "FROM events WHERE {0} IS NOT NULL) WHERE nth>1) ORDER BY sequence LIMIT {1}",
                    kEventId, kMaxRepeatedRowsPerOpen));
    if (rows) {
      while (true) {
        auto row = rows->step();
        if (!row || !*row) break;
        repeats.push_back(Repeat{rows->column_int64(0), std::string(rows->column_text(1))});
      }
    }
  }
  for (const auto& row : repeats)
    set_aside(row.sequence, row.payload, "event_id repeats an earlier event's");
  if (!repeats.empty()) bound_rejected_files(failure_dir_, limits_.rejected_file_limit);

  // Without the index every statement still works, only by reading every row and without
  // refusing an event stored before; the next open tries again.
  auto made = [&]() -> Result<void> {
    auto transaction = Transaction::begin(connection_, "BEGIN IMMEDIATE");
    if (!transaction) return fail(std::move(transaction.error()));
    if (auto created = connection_.execute_batch(
            fmt::format("DROP INDEX IF EXISTS events_id; CREATE UNIQUE INDEX {} ON events({})",
                        kEventIdIndex, kEventId));
        !created)
      return created;
    return transaction->commit();
  }();
  if (!made)
    print_line(fmt::format("Cloud log queue runs without its event id index: {}", made.error()));
}

Result<void> Queue::append(const Scope& scope, const json::Json& event) {
  const std::string payload = json::dump_compact(event);
  auto insert = connection_.prepare(
      "INSERT OR IGNORE INTO events(owner,endpoint,created_at,payload) "
      "VALUES (?1,?2,unixepoch('now'),?3)");
  if (!insert) return fail(std::move(insert.error()));
  if (auto bound = insert->bind_text(1, scope.user_id.value_or("")); !bound) return bound;
  if (auto bound = insert->bind_text(2, scope.endpoint); !bound) return bound;
  if (auto bound = insert->bind_text(3, payload); !bound) return bound;
  if (auto ran = insert->step(); !ran) return fail(std::move(ran.error()));
  if (connection_.changes() > 0) queued_bytes_ += static_cast<std::int64_t>(payload.size());

  while (queued_bytes_ > limits_.size_cap_bytes) {
    auto discarded = discard(oldest_unprotected());
    if (!discarded) return fail(std::move(discarded.error()));
    if (*discarded > 0) continue;
    // Only protected events are left.
    auto removed = remove_counted(kOldestProtected);
    if (!removed) return fail(std::move(removed.error()));
    if (*removed == 0) break;
  }
  return {};
}

Result<std::int64_t> Queue::discard(std::string_view where) {
  return remove_counted(fmt::format("({}) AND {}", where, kUnprotected));
}

Result<std::int64_t> Queue::remove_counted(std::string_view condition,
                                           std::optional<std::string_view> owner) {
  auto transaction = Transaction::begin(connection_, "BEGIN DEFERRED");
  if (!transaction) return fail(std::move(transaction.error()));

  auto measure = connection_.prepare(fmt::format(
      "SELECT count(*), coalesce(sum(length(CAST(payload AS BLOB))),0) FROM events WHERE {}",
      condition));
  if (!measure) return fail(std::move(measure.error()));
  if (owner) {
    if (auto bound = measure->bind_text(1, *owner); !bound) return fail(bound.error());
  }
  if (auto row = measure->step(); !row) return fail(std::move(row.error()));
  const std::int64_t count = measure->column_int64(0);
  const std::int64_t bytes = measure->column_int64(1);

  auto remove = connection_.prepare(fmt::format("DELETE FROM events WHERE {}", condition));
  if (!remove) return fail(std::move(remove.error()));
  if (owner) {
    if (auto bound = remove->bind_text(1, *owner); !bound) return fail(bound.error());
  }
  if (auto deleted = remove->step(); !deleted) return fail(std::move(deleted.error()));
  auto count_loss = connection_.prepare(
      "UPDATE metadata SET value=CAST(value AS INTEGER)+?1 WHERE key='dropped'");
  if (!count_loss) return fail(std::move(count_loss.error()));
  if (auto bound = count_loss->bind_int64(1, count); !bound) return fail(bound.error());
  if (auto ran = count_loss->step(); !ran) return fail(std::move(ran.error()));
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  queued_bytes_ -= bytes;
  return count;
}

Result<void> Queue::add_dropped(std::uint64_t count) {
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail("dropped count out of range");
  auto update = connection_.prepare(
      "UPDATE metadata SET value=CAST(value AS INTEGER)+?1 WHERE key='dropped'");
  if (!update) return fail(std::move(update.error()));
  if (auto bound = update->bind_int64(1, static_cast<std::int64_t>(count)); !bound) return bound;
  if (auto ran = update->step(); !ran) return fail(std::move(ran.error()));
  return {};
}

Result<std::set<std::string>> Queue::cleanup_acknowledged() {
  std::set<std::string> retained;
  std::vector<std::string> removable;
  {
    // Only an event named by a text id can have been acknowledged; a row marked so that names
    // none (not JSON, no id or one of another type: another program wrote it) could never
    // be removed by id, and is set aside instead.
    struct Nameless {
      std::int64_t sequence;
      std::string payload;
    };
    std::vector<Nameless> nameless;
    auto ids = connection_.prepare(
        fmt::format("SELECT {},sequence,payload FROM events WHERE acknowledged=1", kEventId));
    if (!ids) return fail(std::move(ids.error()));
    while (true) {
      auto row = ids->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      if (ids->column_type(0) != sqlite::ValueType::Text) {
        nameless.push_back(Nameless{ids->column_int64(1), std::string(ids->column_text(2))});
        continue;
      }
      std::string id(ids->column_text(0));
      // No path is ever built from an id that is not a UUID.
      if (!is_uuid(id)) {
        retained.insert(std::move(id));
        continue;
      }
      bool gone = true;
      for (std::string_view extension : {kFailureExtension, kPendingExtension}) {
        std::error_code error;
        std::filesystem::remove(failure_dir_ / (id + std::string(extension)), error);
        if (error) {
          print_line(
              fmt::format("Acknowledged failure log retained for cleanup: {}", error.message()));
          gone = false;
        }
      }
      if (gone) {
        removable.push_back(std::move(id));
      } else {
        retained.insert(std::move(id));
      }
    }
    if (auto reset = ids->reset(); !reset) return fail(std::move(reset.error()));
    for (const auto& row : nameless)
      set_aside(row.sequence, row.payload, "acknowledged row names no event");
    if (!nameless.empty()) bound_rejected_files(failure_dir_, limits_.rejected_file_limit);
  }
  if (removable.empty()) return retained;

  // The removals must be durable before the rows that name them go.
  std::filesystem::path synced_dir = failure_dir_;
  std::error_code exists_error;
  if (!std::filesystem::exists(failure_dir_, exists_error)) {
    synced_dir = failure_dir_.has_parent_path() ? failure_dir_.parent_path() : ".";
  }
  if (auto synced = sync_directory(synced_dir); !synced) {
    print_line(fmt::format("Acknowledged failure log cleanup is not durable: {}", synced.error()));
    for (auto& id : removable) retained.insert(std::move(id));
    return retained;
  }

  auto transaction = Transaction::begin(connection_, "BEGIN DEFERRED");
  if (!transaction) return fail(std::move(transaction.error()));
  auto remove =
      connection_.prepare(fmt::format("DELETE FROM events WHERE acknowledged=1 AND {}=?1 "
                                      "RETURNING length(CAST(payload AS BLOB))",
                                      kEventId));
  if (!remove) return fail(std::move(remove.error()));
  std::int64_t freed = 0;
  for (const auto& id : removable) {
    if (auto reset = remove->reset(); !reset) return fail(reset.error());
    if (auto bound = remove->bind_text(1, id); !bound) return fail(bound.error());
    while (true) {
      auto row = remove->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      freed += remove->column_int64(0);
    }
  }
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  queued_bytes_ -= freed;
  return retained;
}

Result<void> Queue::reclaim_empty_database() {
  if (queued_bytes_ != 0) return {};
  auto any = query_i64(connection_, "SELECT EXISTS(SELECT 1 FROM events)");
  if (!any) return fail(std::move(any.error()));
  if (*any != 0) return {};

  std::int64_t page_count = 0;
  std::int64_t freelist_count = 0;
  std::int64_t page_size = 0;
  {
    // Finished before VACUUM, which refuses to run beside an unfinished statement.
    auto pages = connection_.prepare(
        "SELECT page_count, freelist_count, page_size FROM pragma_page_count(), "
        "pragma_freelist_count(), pragma_page_size()");
    if (!pages) return fail(std::move(pages.error()));
    auto row = pages->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    page_count = pages->column_int64(0);
    freelist_count = pages->column_int64(1);
    page_size = pages->column_int64(2);
  }
  if (saturating_product(freelist_count, page_size) < static_cast<std::uint64_t>(kReclaimFreeBytes))
    return {};

  const char* file_name = sqlite3_db_filename(connection_.handle(), "main");
  if (file_name == nullptr || *file_name == '\0') return {};
  std::filesystem::path database(file_name);
  if (!database.has_parent_path()) return {};
  auto available = volume_available_bytes(database.parent_path());
  const std::uint64_t needed = saturating_double(saturating_product(page_count, page_size));
  if (!available || *available < needed) return {};
  return connection_.execute_batch("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);");
}

void Queue::take_in_failure_files(const std::set<std::string>& retained) {
  std::error_code error;
  std::filesystem::directory_iterator listing(failure_dir_, error);
  if (error) return;
  int handled = 0;
  int unreadable_read = 0;
  // The unreadable files this take-in found, for its one line: how many, and the first few
  // with their reasons.
  constexpr std::size_t kNamed = 3;
  std::size_t unreadable_found = 0;
  std::vector<std::string> named;
  std::set<std::string> listed;
  bool listed_whole = false;
  for (auto it = listing;; it.increment(error)) {
    if (error) break;
    if (it == std::filesystem::directory_iterator()) {
      listed_whole = true;
      break;
    }
    if (handled >= kMaxFailureFilesPerBatch ||
        unreadable_read >= kMaxUnreadableFailureFilesPerTakeIn)
      break;
    const std::filesystem::path path = it->path();
    if (path.extension() != kFailureExtension) continue;
    if (retained.contains(path.stem().string())) continue;
    const std::string name = path.filename().string();
    const std::optional<FileStamp> stamp = stamp_of(path);
    if (auto known = unreadable_failure_files_.find(name);
        known != unreadable_failure_files_.end()) {
      listed.insert(name);
      if (stamp && known->second == *stamp) continue;
    }

    // Anything but a regular file (a FIFO would hold the queue thread, a device fill memory)
    // is unreadable and stays where it is.
    auto text = fs::read_state_file(path);
    auto failure = text ? parse_pending_failure(*text) : Result<PendingFailure>(fail(text.error()));
    if (!failure) {
      ++unreadable_read;
      ++unreadable_found;
      if (stamp) {
        unreadable_failure_files_[name] = *stamp;
        listed.insert(name);
      }
      if (named.size() < kNamed) named.push_back(fmt::format("{} ({})", name, failure.error()));
      continue;
    }
    unreadable_failure_files_.erase(name);
    ++handled;
    if (auto reason = unacknowledgeable(failure->event)) {
      // Such events have no UUID to be named by, so the name can repeat: never over an
      // earlier rejected file.
      std::filesystem::path aside = path;
      aside.replace_extension(kRejectedExtension);
      auto renamed = fs::rename_no_replace(path, aside);
      if (renamed && !*renamed) {
        aside = failure_dir_ / fmt::format("{}-{}{}", path.stem().string(), ids::new_uuid_v4(),
                                           kRejectedExtension);
        renamed = fs::rename_no_replace(path, aside);
      }
      const bool moved = renamed && *renamed;
      if (moved) bound_rejected_files(failure_dir_, limits_.rejected_file_limit);
      print_line(
          fmt::format("Failure log set aside at {}: {}", (moved ? aside : path).string(), *reason));
      continue;
    }
    if (auto appended = append(failure->scope, failure->event); !appended) {
      print_line(
          fmt::format("Failure logs retained in {}: {}", failure_dir_.string(), appended.error()));
      break;
    }
    std::error_code remove_error;
    std::filesystem::remove(path, remove_error);
    if (remove_error)
      print_line(
          fmt::format("Failure log remains queued for deduplication: {}", remove_error.message()));
  }
  // Names no longer in the folder are forgotten once a take-in has seen the whole of it.
  if (listed_whole)
    std::erase_if(unreadable_failure_files_,
                  [&](const auto& known) { return !listed.contains(known.first); });
  if (unreadable_found == 0) return;
  std::string line =
      fmt::format("{} unreadable failure log{} retained in {}: {}", unreadable_found,
                  unreadable_found == 1 ? "" : "s", failure_dir_.string(), fmt::join(named, "; "));
  if (unreadable_found > named.size())
    line += fmt::format("; and {} more", unreadable_found - named.size());
  print_line(line);
}

Result<std::int64_t> Queue::read_dropped() const {
  return query_i64(connection_, "SELECT CAST(value AS INTEGER) FROM metadata WHERE key='dropped'");
}

Result<json::Json> Queue::batch(std::string_view owner, std::string_view endpoint) {
  auto retained = cleanup_acknowledged();
  if (!retained) return fail(std::move(retained.error()));
  if (auto reclaimed = reclaim_empty_database(); !reclaimed)
    print_line(fmt::format("Cloud log space reclamation deferred: {}", reclaimed.error()));
  take_in_failure_files(*retained);
  if (auto expired = discard(kOlderThanAgeLimit); !expired) return fail(std::move(expired.error()));
  if (auto expired = remove_counted(kOtherUsersPastAgeLimit, owner); !expired)
    return fail(std::move(expired.error()));
  auto dropped = read_dropped();
  if (!dropped) return fail(std::move(dropped.error()));

  json::Json body = json::Json::object();
  body["dropped_events"] = *dropped;
  body["events"] = json::Json::array();
  body["installation_id"] = installation_id_;
  std::size_t size = json::dump_compact(body).size();

  auto rows = connection_.prepare(
      fmt::format("SELECT sequence,payload,{} FROM events WHERE acknowledged=0 AND ("
                  "(owner=?1 AND (endpoint=?2 OR endpoint='')) OR (owner='' AND (endpoint=?2 OR "
                  "endpoint=''))) ORDER BY sequence LIMIT {}",
                  kEventId, kMaxEventsPerBatch));
  if (!rows) return fail(std::move(rows.error()));
  if (auto bound = rows->bind_text(1, owner); !bound) return fail(bound.error());
  if (auto bound = rows->bind_text(2, endpoint); !bound) return fail(bound.error());
  auto& events = body["events"];
  struct Unsendable {
    std::int64_t sequence;
    std::string payload;
    std::string reason;
  };
  std::vector<Unsendable> unsendable;
  while (true) {
    auto row = rows->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto event = json::parse(rows->column_text(1));
    // The server can only acknowledge an event it can name: any other row would be sent
    // again with every batch, for ever.
    auto reason = event ? unacknowledgeable(*event) : std::optional<std::string>(event.error());
    // Acknowledged events are found by the id SQLite reads, which can differ from ours: a
    // key given twice (SQLite takes the first, we the last), an escaped key, a payload only
    // one of us reads. Sent, such an event could never be marked and would go out for ever.
    if (!reason && (rows->column_type(2) != sqlite::ValueType::Text ||
                    rows->column_text(2) != event->at("event_id").get_ref<const std::string&>()))
      reason = "event_id is not the one the queue finds the event by";
    if (reason) {
      unsendable.push_back(Unsendable{static_cast<std::int64_t>(rows->column_int64(0)),
                                      std::string(rows->column_text(1)), std::move(*reason)});
      continue;
    }
    if (event->is_object() && !event->contains("sequence"))
      (*event)["sequence"] = rows->column_int64(0);
    size += json::dump_compact(*event).size() + 1;
    if (size > kBatchBudgetBytes) break;
    events.push_back(std::move(*event));
  }
  if (auto reset = rows->reset(); !reset) return fail(std::move(reset.error()));
  for (const auto& row : unsendable) set_aside(row.sequence, row.payload, row.reason);
  if (!unsendable.empty()) bound_rejected_files(failure_dir_, limits_.rejected_file_limit);
  return body;
}

void Queue::set_aside(std::int64_t sequence, std::string_view payload, std::string_view reason) {
  // The sequence alone repeats once the database has been made again.
  const std::filesystem::path aside =
      failure_dir_ /
      fmt::format("queued-{}-{}{}", sequence, ids::new_uuid_v4(), kRejectedExtension);
  auto kept = fs::create_owner_only_dirs(failure_dir_);
  // Written beside and renamed into place: whatever else holds the name (a FIFO that would
  // hold the queue thread, a link to another file) is replaced, never written through.
  if (kept) kept = sync::write_durably(aside, payload);
  // Removed even when it could not be kept: left in place it would block nothing but go out
  // with every batch.
  auto remove = connection_.prepare(
      "DELETE FROM events WHERE sequence=?1 RETURNING length(CAST(payload AS BLOB))");
  if (!remove || !remove->bind_int64(1, sequence)) return;
  std::int64_t freed = 0;
  auto row = remove->step();
  if (!row) return;
  if (*row) {
    freed = remove->column_int64(0);
    if (auto done = remove->step(); !done) return;
  }
  // The row's bytes leave the count with it: counted on, they would make the cap discard
  // real events and keep the empty database from ever being compacted.
  queued_bytes_ -= freed;
  print_line(
      kept ? fmt::format("Queued log event set aside at {}: {}", aside.string(), reason)
           : fmt::format("Queued log event {} dropped: {} ({})", sequence, reason, kept.error()));
}

Result<void> Queue::acknowledge(const json::Json& batch,
                                std::span<const std::string> accepted_ids) {
  {
    auto transaction = Transaction::begin(connection_, "BEGIN DEFERRED");
    if (!transaction) return fail(std::move(transaction.error()));
    auto events = batch.is_object() ? batch.find("events") : batch.end();
    if (events != batch.end() && events->is_array() && !accepted_ids.empty()) {
      const std::unordered_set<std::string_view> accepted(accepted_ids.begin(), accepted_ids.end());
      auto mark = connection_.prepare(
          fmt::format("UPDATE events SET acknowledged=1 WHERE {}=?1", kEventId));
      if (!mark) return fail(std::move(mark.error()));
      for (const auto& event : *events) {
        if (!event.is_object()) continue;
        auto id = event.find("event_id");
        if (id == event.end() || !id->is_string()) continue;
        const auto& text = id->get_ref<const std::string&>();
        if (!accepted.contains(text)) continue;
        if (auto reset = mark->reset(); !reset) return reset;
        if (auto bound = mark->bind_text(1, text); !bound) return bound;
        if (auto ran = mark->step(); !ran) return fail(std::move(ran.error()));
      }
    }
    auto reported = connection_.prepare(
        "UPDATE metadata SET value=max(0,CAST(value AS INTEGER)-?1) WHERE key='dropped'");
    if (!reported) return fail(std::move(reported.error()));
    if (auto bound = reported->bind_int64(1, reported_dropped(batch)); !bound) return bound;
    if (auto ran = reported->step(); !ran) return fail(std::move(ran.error()));
    if (auto committed = transaction->commit(); !committed) return committed;
  }
  if (auto cleaned = cleanup_acknowledged(); !cleaned) return fail(std::move(cleaned.error()));
  if (auto reclaimed = reclaim_empty_database(); !reclaimed)
    print_line(fmt::format("Cloud log space reclamation deferred: {}", reclaimed.error()));
  return {};
}

}  // namespace framewell::cloud_logs
