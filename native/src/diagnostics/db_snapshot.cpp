/*
 * Copies a live SQLite database into a temporary file and hands that file back, or an empty
 * optional when there is no database. The order matters: a transaction is begun, a first read
 * fixes the snapshot, and only then does the backup copy pages. Both the pinning and the copying
 * retry for a bounded time while the database is busy, and both check the control on each round,
 * so a cancel or the deadline cuts either short.
 */
#include "diagnostics/db_snapshot.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "sqlite/connection.h"

namespace framewell::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;

// Kept short so that SQLite's own wait for a lock soon returns to the loops below, which check the
// control and measure the 5 s limit.
constexpr int kBusyTimeoutMs = 50;
constexpr auto kBusyPause = std::chrono::milliseconds(50);
constexpr auto kBusyLimit = std::chrono::seconds(5);
constexpr int kPagesPerStep = 256;

// The low byte of an SQLite result is its primary code, so extended codes match as well:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
bool busy_or_locked(int code) {
  code &= 0xFF;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

// Through the program's one SQLite open: never through a link, never waiting on a FIFO.
Result<sqlite::Connection> open(const std::filesystem::path& path, int flags) {
  return sqlite::Connection::open(path, flags, kBusyTimeoutMs);
}

// Reads one value inside the open transaction, which makes SQLite take the read snapshot
// that every later page of the backup comes from.
int pin_snapshot(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  int code = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &statement, nullptr);
  if (code == SQLITE_OK) {
    code = sqlite3_step(statement);
    if (code == SQLITE_ROW) code = SQLITE_OK;
  }
  // Runs after a failed prepare too, where the statement is null and this does nothing. The
  // snapshot outlives the statement because the explicit transaction stays open.
  sqlite3_finalize(statement);
  return code;
}

// Ends the read transaction on every way out.
struct ReadTransaction {
  sqlite3* db;
  ~ReadTransaction() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
};

}  // namespace

Result<std::optional<TempFile>> snapshot_screenpipe_db(const std::filesystem::path& data_dir,
                                                       const CollectionControl& control) {
  return snapshot_sqlite_db(data_dir / "db.sqlite", "Screenpipe", control);
}

Result<std::optional<TempFile>> snapshot_sqlite_db(const std::filesystem::path& path,
                                                   std::string_view owner,
                                                   const CollectionControl& control) {
  if (auto checked = control.check(); !checked) return fail(checked.error());
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only a missing file means "no database"; any other failure, such as a denied permission, is
    // reported and not taken for absence.
    if (errno == ENOENT) return std::optional<TempFile>{};
    return fail("Failed to inspect {} database {}: {}", owner, path.string(),
                std::error_code(errno, std::generic_category()).message());
  }
  // lstat does not follow links, so a symbolic link is refused here even when it points to a
  // regular file.
  if (!S_ISREG(info.st_mode))
    return fail("{} database path is not a file: {}", owner, path.string());

  auto source = open(path, SQLITE_OPEN_READONLY);
  if (!source)
    return fail("Failed to open {} database {} for diagnostics: {}", owner, path.string(),
                source.error());
  if (sqlite3_busy_timeout(source->handle(), kBusyTimeoutMs) != SQLITE_OK)
    return fail("Failed to configure SQLite backup timeout: {}", sqlite3_errmsg(source->handle()));
  // A deferred BEGIN reads nothing and so fixes no snapshot yet; pin_snapshot does that.
  if (sqlite3_exec(source->handle(), "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail("Failed to start {} read snapshot: {}", owner, sqlite3_errmsg(source->handle()));
  // Declared after the connection, so it is destroyed first and the rollback still has an open
  // handle.
  ReadTransaction transaction{source->handle()};

  const auto pinning_started = Clock::now();
  while (true) {
    if (auto checked = control.check(); !checked) return fail(checked.error());
    int code = pin_snapshot(source->handle());
    if (code == SQLITE_OK) break;
    if (!busy_or_locked(code) || Clock::now() - pinning_started >= kBusyLimit)
      return fail("Failed to pin {} read snapshot: {}", owner, sqlite3_errmsg(source->handle()));
    std::this_thread::sleep_for(kBusyPause);
  }

  auto staged = TempFile::create("velto-diagnostics-db");
  if (!staged) return fail("Failed to stage {} database snapshot: {}", owner, staged.error());
  {
    auto target = open(staged->path(), SQLITE_OPEN_READWRITE);
    if (!target) return fail("Failed to open staged database snapshot: {}", target.error());
    sqlite3_backup* backup =
        sqlite3_backup_init(target->handle(), "main", source->handle(), "main");
    if (backup == nullptr)
      return fail("Failed to start {} database snapshot: {}", owner, sqlite3_errmsg(target->handle()));
    // Declared after the target connection, so an early return finishes the backup before that
    // connection closes.
    std::unique_ptr<sqlite3_backup, int (*)(sqlite3_backup*)> owned_backup(backup,
                                                                           &sqlite3_backup_finish);
    // When the current busy stretch began; cleared by every step that makes progress.
    bool busy = false;
    Clock::time_point busy_since{};
    while (true) {
      if (auto checked = control.check(); !checked) return fail(checked.error());
      int code = sqlite3_backup_step(backup, kPagesPerStep);
      if (code == SQLITE_DONE) break;
      if (code == SQLITE_OK) {
        busy = false;
        std::this_thread::yield();
        continue;
      }
      if (busy_or_locked(code)) {
        if (!busy) {
          busy = true;
          busy_since = Clock::now();
        }
        // The limit covers one unbroken busy stretch, not the sum: 4 s busy, one step copied and 4
        // s busy again is no failure.
        if (Clock::now() - busy_since >= kBusyLimit)
          return fail(
              "{} database stayed busy while creating its snapshot ({}); retry "
              "diagnostics",
              owner, (code & 0xFF) == SQLITE_BUSY ? "Busy" : "Locked");
        std::this_thread::sleep_for(kBusyPause);
        continue;
      }
      return fail("Failed to create {} database snapshot: {}", owner, sqlite3_errstr(code));
    }
    // Finished by hand because the result can carry a failure; release() keeps the smart pointer
    // from finishing the backup a second time.
    int finished = sqlite3_backup_finish(owned_backup.release());
    if (finished != SQLITE_OK)
      return fail("Failed to create {} database snapshot: {}", owner, sqlite3_errstr(finished));
  }
  if (auto checked = control.check(); !checked) return fail(checked.error());
  return std::optional<TempFile>{std::move(*staged)};
}

}  // namespace framewell::diagnostics
