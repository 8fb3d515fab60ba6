#include "sqlite/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/text/utf8.h"

namespace framewell::sqlite {

std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::Integer:
      return "Integer";
    case ValueType::Real:
      return "Real";
    case ValueType::Text:
      return "Text";
    case ValueType::Blob:
      return "Blob";
    case ValueType::Null:
      return "Null";
  }
  return "Null";
}

// ---------------------------------------------------------------------------
// Connection

namespace {

using OpenCall = int (*)(const char*, int, int);
using CloseCall = int (*)(int);
std::atomic<OpenCall> sqlite_system_open{nullptr};
std::atomic<CloseCall> sqlite_system_close{nullptr};

using FileId = Connection::FileId;

FileId file_id_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Every descriptor SQLite has open through us, with its file. SQLite may hand a new
// connection a descriptor an earlier connection to the same file left open, without
// opening anything: its file is then found here.
std::mutex opened_mutex;
std::unordered_map<int, FileId> opened_files;

void remember_opened(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  std::lock_guard lock(opened_mutex);
  opened_files[fd] = file_id_of(info);
}

int close_and_forget(int fd) {
  {
    std::lock_guard lock(opened_mutex);
    opened_files.erase(fd);
  }
  return sqlite_system_close.load()(fd);
}

// The file of `inode` SQLite has open, when all it has open of that inode is on one device.
std::optional<FileId> opened_file_with_inode(std::uint64_t inode) {
  std::lock_guard lock(opened_mutex);
  std::optional<FileId> found;
  for (const auto& [fd, file] : opened_files) {
    if (file.inode != inode) continue;
    if (found && *found != file) return std::nullopt;
    found = file;
  }
  return found;
}

// What SQLite opens on this thread while Connection::open runs sqlite3_open_v2.
struct OpenInProgress {
  // The first file opened, which is the main database: the connection opens no other.
  std::optional<FileId> file;
  // Why a file was refused, when one was.
  std::optional<fs::OpenRefusal> refusal;
  // Whether SQLite came as far as opening anything.
  bool reached_open = false;
};
thread_local OpenInProgress* open_in_progress = nullptr;

// SQLite's Unix VFS opens every file with a blocking open(2), retried on EINTR, so a FIFO
// at a database's path (or its journal's) would hold the caller for good. Its opens go
// through here instead. While Connection::open runs, the file is opened and checked by
// fs::open_regular_file (never through a link, never waiting, a regular file only); any
// other open only refuses a FIFO (SQLite also opens folders to sync them and /dev/urandom).
// A refusal is an error SQLite reports as "unable to open".
int open_without_waiting(const char* path, int flags, int mode) {
  if (open_in_progress != nullptr) {
    open_in_progress->reached_open = true;
    // Once refused, refused: SQLite tries a refused read-write open again read-only, and
    // must not get a file put back in the meantime, read-only, for a writer.
    if (open_in_progress->refusal) {
      errno = open_in_progress->refusal->error != 0 ? open_in_progress->refusal->error : ENXIO;
      return -1;
    }
    // A database file must not land on descriptor 0, 1 or 2, where a stray write to
    // standard output or error would damage it: when one of them is free, SQLite closes
    // what it opened there and fills the gap with /dev/null, read-only, before it tries
    // again. That placeholder is let through as it is.
    if (std::string_view(path) == "/dev/null" && (flags & O_ACCMODE) == O_RDONLY &&
        (flags & O_CREAT) == 0) {
      const int fd = sqlite_system_open.load()(path, flags, mode);
      struct stat info {};
      if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode))) {
        ::close(fd);
        errno = ENXIO;
        return -1;
      }
      return fd;
    }
    // What SQLite creates is owner-only: a database of ours holds log text or captured
    // text, and SQLite gives a database's journals the database's own mode.
    auto opened =
        fs::open_regular_file(path, flags, fs::Sharing::Any, static_cast<mode_t>(mode) & 0600);
    if (!opened) {
      const int error = opened.error().error != 0 ? opened.error().error : ENXIO;
      open_in_progress->refusal = std::move(opened.error());
      errno = error;
      return -1;
    }
    const int fd = opened->release();
    remember_opened(fd);
    struct stat info {};
    if (!open_in_progress->file && ::fstat(fd, &info) == 0)
      open_in_progress->file = file_id_of(info);
    return fd;
  }
  const int fd = sqlite_system_open.load()(path, flags | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode)) {
    ::close(fd);
    errno = ENXIO;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  remember_opened(fd);
  return fd;
}

// Puts open_without_waiting in place of the Unix VFS's open, once, before the first
// connection: xSetSystemCall is SQLite's public way to replace a VFS's system calls (the
// Unix VFSes share one table). False when this SQLite offers no such call.
bool sqlite_opens_through_us() {
  static const bool installed = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xGetSystemCall == nullptr ||
        vfs->xSetSystemCall == nullptr)
      return false;
    const auto open = reinterpret_cast<OpenCall>(vfs->xGetSystemCall(vfs, "open"));
    const auto close = reinterpret_cast<CloseCall>(vfs->xGetSystemCall(vfs, "close"));
    if (open == nullptr || close == nullptr) return false;
    sqlite_system_open.store(open);
    sqlite_system_close.store(close);
    // Closes are followed first, so no descriptor opened through us goes unforgotten.
    return vfs->xSetSystemCall(vfs, "close",
                               reinterpret_cast<sqlite3_syscall_ptr>(&close_and_forget)) ==
               SQLITE_OK &&
           vfs->xSetSystemCall(vfs, "open",
                               reinterpret_cast<sqlite3_syscall_ptr>(&open_without_waiting)) ==
               SQLITE_OK;
  }();
  return installed;
}

// The path handed to SQLite: the folders leading to the file resolved, the file's own name
// kept. SQLite's no-follow open refuses a link anywhere in the path, and the folders a home
// is reached through are the user's business (a home under a linked /home is common); only
// a link in the file's own place is refused.
std::string path_for_sqlite(const std::string& native) {
  if (native == ":memory:" || native.starts_with("file:") || native.empty()) return native;
  const std::filesystem::path path(native);
  if (!path.has_filename()) return native;
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::canonical(parent, error);
  if (error) return native;
  return (folder / path.filename()).native();
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path, int flags,
                                    int busy_timeout_ms) {
  const std::string& given = path.native();
  if (given.find('\0') != std::string::npos) {
    return fail("path contains a NUL byte: {}", given.substr(0, given.find('\0')));
  }
  const bool ours = sqlite_opens_through_us();
  const std::string native = path_for_sqlite(given);
  // Refused at once when it is plainly no file, before SQLite is asked. Only where SQLite
  // does not open through us does this check stand alone, with a moment between it and the
  // open; otherwise the open checks again.
  struct stat info {};
  if (native != ":memory:" && !native.starts_with("file:") && ::lstat(native.c_str(), &info) == 0 &&
      !S_ISREG(info.st_mode)) {
    return fail("{} {}", given, fs::file_kind(info.st_mode));
  }
  OpenInProgress opening;
  if (ours) open_in_progress = &opening;
  sqlite3* db = nullptr;
  // Never through a link at the file's place: SQLite refuses one it finds when it resolves
  // the path, and the open (fs::open_regular_file) one put there afterwards.
  const int rc = sqlite3_open_v2(native.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  open_in_progress = nullptr;
  if (rc != SQLITE_OK) {
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    std::string message;
    struct stat now {};
    if (code == SQLITE_CANTOPEN_SYMLINK) {
      message = fmt::format("{} is a symbolic link", given);
    } else if (ours && !opening.reached_open && code == SQLITE_CANTOPEN &&
               ::lstat(native.c_str(), &now) == 0) {
      // Failed while SQLite resolved the path, before any open: it found a link at the file's
      // place and could not read it, because what stood there changed meanwhile.
      message = S_ISLNK(now.st_mode)
                    ? fmt::format("{} is a symbolic link", given)
                    : fmt::format("{} was a symbolic link while it was opened", given);
    } else if (opening.refusal && opening.refusal->text.starts_with("is ")) {
      // What was opened and refused, or a link put in the file's place after SQLite
      // resolved the path: what is there.
      message = fmt::format("{} {}", given, opening.refusal->text);
    } else {
      message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    }
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  std::optional<FileId> file = opening.file;
  if (!file && ours) {
    // Nothing opened: SQLite took over a descriptor an earlier connection left open.
    const char* name = sqlite3_db_filename(db, "main");
    struct stat named {};
    if (name != nullptr && *name != '\0' && ::stat(name, &named) == 0) {
      file = opened_file_with_inode(static_cast<std::uint64_t>(named.st_ino));
    }
  }
  Connection connection(db, file);
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) {
    return fail(connection.last_error());
  }
  return connection;
}

Result<void> Connection::reads_file_at_path() const {
  if (!file_id_) {
    return fail(sqlite_opens_through_us()
                    ? "the file SQLite opened is not known"
                    : "this SQLite does not let its open be replaced, so its file is not known");
  }
  int moved = 1;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) {
    return fail("SQLite cannot tell whether the file has moved");
  }
  if (moved != 0) return fail("the file has moved away from its path since it was opened");
  const char* name = sqlite3_db_filename(db_, "main");
  struct stat named {};
  if (name == nullptr || *name == '\0' || ::stat(name, &named) != 0) {
    return fail("the file at the path cannot be inspected");
  }
  if (file_id_of(named) != *file_id_) {
    return fail("the path names another file than the one SQLite reads");
  }
  return {};
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), file_id_(std::exchange(other.file_id_, {})) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    file_id_ = std::exchange(other.file_id_, {});
  }
  return *this;
}

// close_v2 defers the close until every statement is finalised, so a statement that
// outlives its connection object by mistake cannot touch freed memory.
Connection::~Connection() {
  sqlite3_close_v2(db_);
}

std::string Connection::last_error() const {
  return db_ != nullptr ? sqlite3_errmsg(db_) : "connection is closed";
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) const {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail("statement too long");
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return fail(last_error());
  }
  if (statement == nullptr) return fail("empty statement");
  Statement prepared(statement, db_);
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  for (char c : rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') {
      return fail("Multiple statements provided");
    }
  }
  return prepared;
}

Result<void> Connection::execute_batch(std::string_view sql) const {
  const std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message != nullptr ? message : last_error();
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Statement

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(statement_);
}

std::string Statement::error_text() const {
  return sqlite3_errmsg(db_);
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) return fail(error_text());
  return {};
}

Result<void> Statement::bind_double(int index, double value) {
  if (sqlite3_bind_double(statement_, index, value) != SQLITE_OK) return fail(error_text());
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  if (sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return fail(error_text());
  }
  return {};
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return fail(error_text());
  }
  return {};
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(statement_, index) != SQLITE_OK) return fail(error_text());
  return {};
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(statement_);
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(error_text());
}

Result<void> Statement::reset() {
  if (sqlite3_reset(statement_) != SQLITE_OK) return fail(error_text());
  return {};
}

int Statement::column_count() const {
  return sqlite3_column_count(statement_);
}

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(statement_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

ValueType Statement::column_type(int index) const {
  switch (sqlite3_column_type(statement_, index)) {
    case SQLITE_INTEGER:
      return ValueType::Integer;
    case SQLITE_FLOAT:
      return ValueType::Real;
    case SQLITE_TEXT:
      return ValueType::Text;
    case SQLITE_BLOB:
      return ValueType::Blob;
    default:
      return ValueType::Null;
  }
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(statement_, index);
}

double Statement::column_double(int index) const {
  return sqlite3_column_double(statement_, index);
}

std::string_view Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(statement_, index);
  const int size = sqlite3_column_bytes(statement_, index);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::string Statement::invalid_type(int index) const {
  if (index < 0 || index >= column_count()) {
    return fmt::format("Invalid column index: {}", index);
  }
  return fmt::format("Invalid column type {} at index: {}, name: {}",
                     value_type_name(column_type(index)), index, column_name(index));
}

namespace {
std::string out_of_range(std::int64_t value, int index) {
  return fmt::format("Integer {} out of range at index {}", value, index);
}
}  // namespace

Result<std::optional<std::int64_t>> Statement::read_optional_i64(int index) const {
  switch (index < 0 || index >= column_count() ? ValueType::Blob : column_type(index)) {
    case ValueType::Null:
      return std::optional<std::int64_t>{};
    case ValueType::Integer:
      return std::optional<std::int64_t>{column_int64(index)};
    default:
      return fail(invalid_type(index));
  }
}

Result<std::int64_t> Statement::read_i64(int index) const {
  auto value = read_optional_i64(index);
  if (!value) return fail(std::move(value.error()));
  if (!value->has_value()) return fail(invalid_type(index));
  return **value;
}

Result<std::optional<std::int32_t>> Statement::read_optional_i32(int index) const {
  auto value = read_optional_i64(index);
  if (!value) return fail(std::move(value.error()));
  if (!value->has_value()) return std::optional<std::int32_t>{};
  const std::int64_t wide = **value;
  if (wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    return fail(out_of_range(wide, index));
  }
  return std::optional<std::int32_t>{static_cast<std::int32_t>(wide)};
}

Result<std::int32_t> Statement::read_i32(int index) const {
  auto value = read_optional_i32(index);
  if (!value) return fail(std::move(value.error()));
  if (!value->has_value()) return fail(invalid_type(index));
  return **value;
}

Result<std::optional<std::uint64_t>> Statement::read_optional_u64(int index) const {
  auto value = read_optional_i64(index);
  if (!value) return fail(std::move(value.error()));
  if (!value->has_value()) return std::optional<std::uint64_t>{};
  if (**value < 0) return fail(out_of_range(**value, index));
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(**value)};
}

Result<std::optional<double>> Statement::read_optional_f64(int index) const {
  switch (index < 0 || index >= column_count() ? ValueType::Blob : column_type(index)) {
    case ValueType::Null:
      return std::optional<double>{};
    case ValueType::Integer:
      return std::optional<double>{static_cast<double>(column_int64(index))};
    case ValueType::Real:
      return std::optional<double>{column_double(index)};
    default:
      return fail(invalid_type(index));
  }
}

Result<double> Statement::read_f64(int index) const {
  auto value = read_optional_f64(index);
  if (!value) return fail(std::move(value.error()));
  if (!value->has_value()) return fail(invalid_type(index));
  return **value;
}

Result<std::optional<std::string>> Statement::read_optional_text(int index) const {
  switch (index < 0 || index >= column_count() ? ValueType::Blob : column_type(index)) {
    case ValueType::Null:
      return std::optional<std::string>{};
    case ValueType::Text: {
      const std::string_view text = column_text(index);
      if (!utf8::is_valid(text)) {
        return fail("Invalid UTF-8 text at index: {}, name: {}", index, column_name(index));
      }
      return std::optional<std::string>{std::string(text)};
    }
    default:
      return fail(invalid_type(index));
  }
}

Result<std::string> Statement::read_text(int index) const {
  auto value = read_optional_text(index);
  if (!value) return fail(std::move(value.error()));
  if (!value->has_value()) return fail(invalid_type(index));
  return std::move(**value);
}

Result<std::optional<bool>> Statement::read_optional_bool(int index) const {
  auto value = read_optional_i32(index);
  if (!value) return fail(std::move(value.error()));
  if (!value->has_value()) return std::optional<bool>{};
  return std::optional<bool>{**value != 0};
}

Result<bool> Statement::read_bool(int index) const {
  auto value = read_optional_bool(index);
  if (!value) return fail(std::move(value.error()));
  if (!value->has_value()) return fail(invalid_type(index));
  return **value;
}

}  // namespace framewell::sqlite
