// A thin owner of SQLite connections and prepared statements, for every module that
// reads or writes the capture engine's database or our own small databases.
//
// Failures come back as the library's own error text (sqlite3_errmsg), which callers
// wrap in their own "Failed to ..." messages. Values are bound by number only; the
// typed column reads enforce the storage class a field needs, so a row of the wrong
// shape fails instead of being read as zero or empty text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace framewell::sqlite {

// True for lower-case ASCII letters and underscores, with digits allowed after the first
// character (`sha256`): the only shape of table, column and alias name we ever write into
// SQL text.
constexpr bool is_plain_identifier(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A table, column or alias name that may be written into SQL text. It can only be made
// from a constant, and is checked at compile time, so outside input never reaches a
// statement's text.
class Identifier {
 public:
  template <std::size_t N>
  consteval Identifier(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit on purpose
    if (!is_plain_identifier(text_)) throw "SQL identifiers must match [a-z_][a-z0-9_]*";
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A numbered parameter reference such as "?1", for conditions that are shared by
// statements which bind the same value under different numbers.
class Placeholder {
 public:
  template <std::size_t N>
  consteval Placeholder(const char (&text)[N])
      : text_(text, N - 1) {  // NOLINT: implicit on purpose
    bool valid = text_.size() >= 2 && text_[0] == '?' && text_[1] != '0';
    for (std::size_t i = 1; i < text_.size(); ++i)
      valid = valid && text_[i] >= '0' && text_[i] <= '9';
    if (!valid) throw "SQL placeholders must read ?N";
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// SQLite's storage classes.
enum class ValueType { Integer, Real, Text, Blob, Null };
std::string_view value_type_name(ValueType type);

class Statement;

class Connection {
 public:
  // Opens with `flags` (SQLITE_OPEN_*) and SQLITE_OPEN_NOFOLLOW, extended result codes on
  // and the given busy timeout. A file it creates is owner-only. The text is SQLite's own
  // failure text, or "<path> is a symbolic link" / "is a FIFO" / "is a folder" / "is a
  // device" for a path that is anything but a regular file, which is never opened. The
  // folders leading to the file may be links; the file's own place may not.
  //
  // The check is made on the very descriptor SQLite then reads through: SQLite's open of
  // the file is ours (fs::open_regular_file), so nothing put at the path in between (a link
  // or a FIFO, which would hold a plain open for good) is opened unchecked. SQLite's
  // placeholder open of /dev/null onto a free descriptor 0-2 passes.
  static Result<Connection> open(const std::filesystem::path& path, int flags, int busy_timeout_ms);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares exactly one statement; trailing text other than blanks and ';' fails.
  Result<Statement> prepare(std::string_view sql) const;
  // Runs one or more statements that return no rows.
  Result<void> execute_batch(std::string_view sql) const;

  std::string last_error() const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }

  // The device and inode of the main database file SQLite reads, as told when it opened:
  // from the descriptor open's check gave SQLite, or, when SQLite took over a descriptor of
  // the file an earlier connection left, from the one file of that inode it has open.
  // Nothing for an in-memory database or when that cannot be told for certain.
  struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
  };
  std::optional<FileId> file_id() const { return file_id_; }
  // Whether the path still names the file SQLite reads: SQLite says its file has not moved
  // (SQLITE_FCNTL_HAS_MOVED, which compares inodes only), and the path's device and inode
  // are file_id(). The failure says why not.
  Result<void> reads_file_at_path() const;

 private:
  Connection(sqlite3* db, std::optional<FileId> file_id) : db_(db), file_id_(file_id) {}
  sqlite3* db_ = nullptr;
  std::optional<FileId> file_id_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1; a number the statement does not have fails.
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, std::string_view bytes);
  Result<void> bind_null(int index);
  int parameter_count() const;

  // True when a row is ready, false when the statement has run to its end.
  Result<bool> step();
  // Makes the statement runnable again; bindings stay.
  Result<void> reset();

  // Columns of the current row, numbered from 0.
  int column_count() const;
  std::string_view column_name(int index) const;
  ValueType column_type(int index) const;

  // Typed reads: a value of another storage class fails with a text naming the column.
  Result<std::int64_t> read_i64(int index) const;
  Result<std::optional<std::int64_t>> read_optional_i64(int index) const;
  // An INTEGER that fits in 32 bits.
  Result<std::int32_t> read_i32(int index) const;
  Result<std::optional<std::int32_t>> read_optional_i32(int index) const;
  // A non-negative INTEGER.
  Result<std::optional<std::uint64_t>> read_optional_u64(int index) const;
  // INTEGER (converted) or REAL.
  Result<double> read_f64(int index) const;
  Result<std::optional<double>> read_optional_f64(int index) const;
  // TEXT that is valid UTF-8.
  Result<std::string> read_text(int index) const;
  Result<std::optional<std::string>> read_optional_text(int index) const;
  // An INTEGER that fits in 32 bits: zero is false, anything else true.
  Result<bool> read_bool(int index) const;
  Result<std::optional<bool>> read_optional_bool(int index) const;

  // Raw reads without checks, for callers that convert values themselves.
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string_view column_text(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* statement, sqlite3* db) : statement_(statement), db_(db) {}
  std::string error_text() const;
  std::string invalid_type(int index) const;
  sqlite3_stmt* statement_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace framewell::sqlite
