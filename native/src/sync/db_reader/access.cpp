#include "sync/db_reader/access.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/text/json.h"
#include "base/text/strings.h"

namespace framewell::sync::db_reader {

namespace {

constexpr int kBusyTimeoutMs = 5000;

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

std::string path_text(const std::filesystem::path& path) {
  return json::to_valid_utf8(path.native());
}

// Decimal text of an unsigned 128-bit count.
__extension__ typedef unsigned __int128 Unsigned128;
std::string to_decimal(Unsigned128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

}  // namespace

Result<std::filesystem::path> db_path() {
  auto home = fs::home_dir();
  if (!home) return fail("Could not determine home directory");
  std::filesystem::path path = *home / ".screenpipe" / "db.sqlite";
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) {
    return fail("Screenpipe DB not found at {}", path_text(path));
  }
  return path;
}

Result<sqlite::Connection> open_db() {
  auto path = db_path();
  if (!path) return fail(std::move(path.error()));
  auto connection = sqlite::Connection::open(
      *path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, kBusyTimeoutMs);
  if (!connection) return fail("Failed to open screenpipe DB: {}", connection.error());
  return connection;
}

Result<bool> table_exists(const sqlite::Connection& connection, std::string_view table) {
  const auto failure = [&](const std::string& cause) {
    return fail("Failed to inspect schema for table {}: {}", table, cause);
  };
  auto statement = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name = ?1)");
  if (!statement) return failure(statement.error());
  if (auto bound = statement->bind_text(1, table); !bound) return failure(bound.error());
  auto row = statement->step();
  if (!row) return failure(row.error());
  if (!*row) return failure("Query returned no rows");
  auto exists = statement->read_i64(0);
  if (!exists) return failure(exists.error());
  return *exists != 0;
}

Result<bool> has_column(const sqlite::Connection& connection, std::string_view table,
                        std::string_view column) {
  // The table name goes into the statement's text, so only names of our own shape pass.
  if (!sqlite::is_plain_identifier(table)) {
    return fail("Failed to inspect schema for {}: table name is not a plain identifier", table);
  }
  auto statement = connection.prepare(fmt::format("PRAGMA table_info('{}')", table));
  if (!statement) return fail("Failed to inspect schema for {}: {}", table, statement.error());
  while (true) {
    auto row = statement->step();
    if (!row) return fail("Failed to read schema for {}: {}", table, row.error());
    if (!*row) return false;
    auto name = statement->read_text(1);
    if (!name) return fail("Failed to read schema for {}: {}", table, name.error());
    if (*name == column) return true;
  }
}

Result<bool> has_end_time_column(const sqlite::Connection& connection, std::string_view table) {
  for (std::string_view candidate : {"end_time", "end_timestamp", "end_ts", "ended_at"}) {
    auto present = has_column(connection, table, candidate);
    if (!present || *present) return present;
  }
  return false;
}

bool has_any_column(const sqlite::Connection& connection, std::string_view table) {
  return has_end_time_column(connection, table).value_or(false);
}

std::optional<std::string> first_non_empty(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = strings::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool recording_schema_ready() {
  auto connection = open_db();
  if (!connection) return false;
  auto frames = table_exists(*connection, "frames");
  if (!frames || !*frames) return false;
  auto transcriptions = table_exists(*connection, "audio_transcriptions");
  return transcriptions && *transcriptions;
}

bool session_lookup_available(const sqlite::Connection& connection) {
  auto table = table_exists(connection, "ui_events");
  if (!table || !*table) return false;
  auto session = has_column(connection, "ui_events", "session_id");
  if (!session || !*session) return false;
  auto timestamp = has_column(connection, "ui_events", "timestamp");
  return timestamp && *timestamp;
}

namespace {

// Text of local_db_fingerprint for `path` and the file `metadata` describes.
std::string fingerprint_text(const std::filesystem::path& path, const struct statx& metadata) {
  std::error_code canonical_error;
  std::filesystem::path canonical = std::filesystem::canonical(path, canonical_error);
  if (canonical_error) canonical = path;

  Unsigned128 created = 0;
  if ((metadata.stx_mask & STATX_BTIME) != 0 && metadata.stx_btime.tv_sec >= 0) {
    created = static_cast<Unsigned128>(metadata.stx_btime.tv_sec) * 1'000'000'000u +
              metadata.stx_btime.tv_nsec;
  }
  const std::uint64_t device = makedev(metadata.stx_dev_major, metadata.stx_dev_minor);
  const std::string unix_part =
      fmt::format("unix:dev={}:ino={}", device, static_cast<std::uint64_t>(metadata.stx_ino));
  return fmt::format("v1:path={}:created={}:{}", path_text(canonical), to_decimal(created),
                     unix_part);
}

}  // namespace

Result<std::string> local_db_fingerprint() {
  auto path = db_path();
  if (!path) return fail(std::move(path.error()));

  // One statx call gives the identity and the birth time of the same file, even if the
  // engine swaps the file while we look.
  struct statx metadata {};
  if (::statx(AT_FDCWD, path->c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &metadata) != 0) {
    const int error = errno;
    return fail("Failed to inspect screenpipe DB {}: {}", path_text(*path), os_error_text(error));
  }
  return fingerprint_text(*path, metadata);
}

Result<HeldDbFile> held_db_file(const sqlite::Connection& connection) {
  const char* name = sqlite3_db_filename(connection.handle(), "main");
  if (name == nullptr || *name == '\0') return fail("the connection has no database file");
  const std::filesystem::path path(name);
  // The path may name another file by now, even one with the same inode on another
  // filesystem mounted over the folder: only a file the path still names is told for
  // certain.
  if (auto same = connection.reads_file_at_path(); !same) return fail(std::move(same.error()));
  struct statx held {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &held) != 0) {
    const int error = errno;
    return fail("Failed to inspect screenpipe DB {}: {}", path_text(path), os_error_text(error));
  }
  // Read from the path, so it must still name that file.
  const sqlite::Connection::FileId named{makedev(held.stx_dev_major, held.stx_dev_minor),
                                         held.stx_ino};
  if (named != connection.file_id()) {
    return fail("the path names another file than the one SQLite reads");
  }
  return HeldDbFile{
      .fingerprint = fingerprint_text(path, held),
      .modified_ns = static_cast<std::int64_t>(held.stx_mtime.tv_sec) * 1'000'000'000 +
                     held.stx_mtime.tv_nsec};
}

}  // namespace framewell::sync::db_reader
