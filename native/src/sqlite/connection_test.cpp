#include "sqlite/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/link_swap.h"
#include "support/odd_files.h"
#include "support/sqlite_open_step.h"
#include "support/temp_home.h"

namespace framewell::sqlite {
namespace {

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

Connection memory() {
  return Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000).value();
}

// One row of `select_list`, stepped and ready to read.
Statement row_of(const Connection& connection, std::string_view select_list) {
  Statement statement = connection.prepare(fmt::format("SELECT {}", select_list)).value();
  EXPECT_TRUE(statement.step().value());
  return statement;
}

TEST(Sqlite, PrepareRefusesSeveralStatements) {
  Connection connection = memory();
  EXPECT_EQ(connection.prepare("SELECT 1; SELECT 2").error(), "Multiple statements provided");
  EXPECT_TRUE(connection.prepare("SELECT 1; ").has_value());
  EXPECT_EQ(connection.prepare("SELEC 1").error(), "near \"SELEC\": syntax error");
}

TEST(Sqlite, BindsByNumberAndRefusesNumbersTheStatementLacks) {
  Connection connection = memory();
  Statement statement = connection.prepare("SELECT ?1 || ?2").value();
  EXPECT_EQ(statement.parameter_count(), 2);
  ASSERT_TRUE(statement.bind_text(1, std::string_view("a\0b", 3)).has_value());
  ASSERT_TRUE(statement.bind_int64(2, 7).has_value());
  EXPECT_EQ(statement.bind_int64(3, 1).error(), "column index out of range");
  ASSERT_TRUE(statement.step().value());
  EXPECT_EQ(statement.column_text(0), std::string_view("a\0b7", 4));
}

TEST(Sqlite, TypedReadsEnforceStorageClasses) {
  Connection connection = memory();
  Statement row = row_of(connection,
                         "NULL AS n, 5 AS i, 2.5 AS r, 'tx' AS t, X'00' AS b, "
                         "4294967296 AS wide, -1 AS negative");
  EXPECT_EQ(row.read_optional_i64(0).value(), std::nullopt);
  EXPECT_EQ(row.read_i64(0).error(), "Invalid column type Null at index: 0, name: n");
  EXPECT_EQ(row.read_i64(1).value(), 5);
  EXPECT_EQ(row.read_i64(2).error(), "Invalid column type Real at index: 2, name: r");
  EXPECT_EQ(row.read_f64(1).value(), 5.0);
  EXPECT_EQ(row.read_f64(2).value(), 2.5);
  EXPECT_EQ(row.read_text(3).value(), "tx");
  EXPECT_EQ(row.read_text(1).error(), "Invalid column type Integer at index: 1, name: i");
  EXPECT_EQ(row.read_optional_text(4).error(), "Invalid column type Blob at index: 4, name: b");
  EXPECT_EQ(row.read_i32(5).error(), "Integer 4294967296 out of range at index 5");
  EXPECT_EQ(row.read_bool(1).value(), true);
  EXPECT_EQ(row.read_optional_bool(5).error(), "Integer 4294967296 out of range at index 5");
  EXPECT_EQ(row.read_optional_u64(6).error(), "Integer -1 out of range at index 6");
  EXPECT_EQ(row.read_i64(9).error(), "Invalid column index: 9");
}

TEST(Sqlite, TextMustBeValidUtf8) {
  Connection connection = memory();
  Statement row = row_of(connection, "CAST(X'C0AF' AS TEXT) AS bad");
  EXPECT_EQ(row.read_text(0).error(), "Invalid UTF-8 text at index: 0, name: bad");
}

TEST(Sqlite, OnlyPlainIdentifiersPass) {
  static_assert(is_plain_identifier("video_chunks"));
  static_assert(is_plain_identifier("sha256"));
  static_assert(!is_plain_identifier(""));
  static_assert(!is_plain_identifier("2fa"));
  static_assert(!is_plain_identifier("Frames"));
  static_assert(!is_plain_identifier("frames'--"));
  static_assert(!is_plain_identifier("a b"));
  constexpr Identifier table("frames");
  static_assert(table.text() == "frames");
  constexpr Placeholder bound("?12");
  static_assert(bound.text() == "?12");
}

TEST(Sqlite, MissingFileIsNotCreatedByAReadOnlyOpen) {
  // In a folder of this test's own: a fixed name in the shared temporary folder may be
  // made by any other test run meanwhile.
  support::TempHome home;
  const std::filesystem::path path = home.path() / "missing.sqlite";
  EXPECT_EQ(Connection::open(path, SQLITE_OPEN_READONLY, 1000).error(),
            "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// SQLite opens with a blocking open: a FIFO where a database should be would hold the
// caller for good, and a device would be read as one.
// What each odd file is called in a refusal.
std::string refusal_of(const support::OddFile& kind, const std::filesystem::path& path) {
  const std::string name = kind.name;
  return path.string() + (name == "FIFO"             ? " is a FIFO"
                          : name.starts_with("link") ? " is a symbolic link"
                                                     : " is a folder");
}

TEST(Sqlite, WhatExistsMustBeARegularFile) {
  support::TempHome home;
  for (const auto& kind : support::odd_files()) {
    SCOPED_TRACE(kind.name);
    const std::filesystem::path path = home.path() / "db.sqlite";
    std::filesystem::remove_all(path);
    kind.make(path);
    support::FifoWatch watch({path});
    for (int flags : {SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE}) {
      auto opened = Connection::open(path, flags, 1000);
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), refusal_of(kind, path));
    }
    EXPECT_EQ(watch.releases(), 0) << "the open waited on a FIFO";
  }
  // A link to a real database is refused too, and says so; the folders on the way to the
  // file may be links.
  const std::filesystem::path real = home.path() / "real.sqlite";
  ASSERT_TRUE(Connection::open(real, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000));
  const std::filesystem::path link = home.path() / "link.sqlite";
  std::filesystem::create_symlink(real, link);
  for (int flags : {SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE}) {
    auto opened = Connection::open(link, flags, 1000);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), link.string() + " is a symbolic link");
  }
  std::filesystem::create_directory_symlink(home.path(), home.path() / "linked-folder");
  auto through_folder =
      Connection::open(home.path() / "linked-folder" / "real.sqlite", SQLITE_OPEN_READONLY, 1000);
  ASSERT_TRUE(through_folder.has_value()) << through_folder.error();
  EXPECT_TRUE(through_folder->reads_file_at_path().has_value());
}

// Something put at the path after the check and before SQLite's own open: the open SQLite
// makes is the check, so a FIFO is refused at once instead of holding the caller, and any
// other odd file is refused as well.
TEST(Sqlite, WhatAppearsBetweenTheCheckAndTheOpenIsCheckedToo) {
  support::TempHome home;
  const std::filesystem::path path = home.path() / "db.sqlite";
  const std::filesystem::path odd = home.path() / "odd";
  for (const auto& kind : support::odd_files()) {
    SCOPED_TRACE(kind.name);
    for (int flags : {SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE}) {
      std::filesystem::remove_all(path);
      ASSERT_TRUE(Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000));
      kind.make(odd);
      support::FifoWatch watch({path});
      support::SqliteOpenStep swap([&] {
        std::filesystem::remove(path);
        std::filesystem::rename(odd, path);
      });
      auto opened = Connection::open(path, flags, 1000);
      EXPECT_EQ(watch.releases(), 0) << "SQLite's open waited on a FIFO";
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), refusal_of(kind, path));
    }
  }
  // Another database put there is what SQLite reads, and the descriptor it reads through
  // is the one checked.
  const std::filesystem::path other = home.path() / "other.sqlite";
  {
    auto made = Connection::open(other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
    ASSERT_TRUE(made && made->execute_batch("CREATE TABLE marker(x)"));
  }
  std::filesystem::remove_all(path);
  ASSERT_TRUE(Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000));
  support::SqliteOpenStep swap([&] { std::filesystem::rename(other, path); });
  auto opened = Connection::open(path, SQLITE_OPEN_READONLY, 1000);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->prepare("SELECT x FROM marker").has_value());
  ASSERT_TRUE(opened->file_id().has_value());
  EXPECT_TRUE(opened->reads_file_at_path().has_value());
}

// The descriptors this process has open on `path`.
std::vector<int> descriptors_of(const std::filesystem::path& path) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path)
      found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// A program started with standard input closed: SQLite keeps a database off descriptors 0-2
// by filling a free one with /dev/null, which the checked open lets through; the database's
// own descriptor blocks as SQLite expects.
TEST(Sqlite, OpensWhileAStandardDescriptorIsClosed) {
  support::TempHome home;
  const std::filesystem::path path = home.path() / "db.sqlite";
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ::close(STDIN_FILENO);
  auto opened = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000);
  struct stat placeholder {};
  const bool filled = ::fstat(STDIN_FILENO, &placeholder) == 0 && S_ISCHR(placeholder.st_mode);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(filled) << "descriptor 0 was not filled with /dev/null";
  ASSERT_TRUE(opened->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  EXPECT_TRUE(opened->reads_file_at_path().has_value());
  const std::vector<int> descriptors = descriptors_of(std::filesystem::canonical(path));
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_GT(descriptors[0], STDERR_FILENO);
  EXPECT_EQ(::fcntl(descriptors[0], F_GETFL) & O_NONBLOCK, 0);
}

// A link swapped in and out of the path while connections open: every open either reaches
// the file at the path or is refused, saying why; none reads or writes the database the link
// leads to.
TEST(Sqlite, ALinkSwappedInAndOutIsNeverFollowed) {
  support::TempHome home;
  const std::filesystem::path path = home.path() / "db.sqlite";
  const std::filesystem::path other = home.path() / "other.sqlite";
  ASSERT_TRUE(Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000)
                  ->execute_batch("CREATE TABLE ours(x)"));
  ASSERT_TRUE(Connection::open(other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 1000)
                  ->execute_batch("CREATE TABLE marker(x); INSERT INTO marker VALUES (1)"));
  const std::string other_bytes = read_bytes(other);

  // The outcomes sought: an open refused, and one that reached our file and wrote into it.
  enum Outcome : std::size_t { Refused, Inserted, Outcomes };
  std::atomic<int> wrong{0};
  std::atomic<int> inserted{0};
  support::RaceCounts counts;
  {
    support::LinkSwap swap(path, other);
    counts = support::race_until_each_seen(
        3, Outcomes, std::chrono::minutes(2), [&]() -> std::optional<std::size_t> {
          auto opened = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 30000);
          if (!opened) {
            if (opened.error() != path.string() + " is a symbolic link" &&
                opened.error() != path.string() + " was a symbolic link while it was opened") {
              ADD_FAILURE() << opened.error();
              ++wrong;
            }
            return Refused;
          }
          // Reached the other database, this would write into it. While a link stands at the
          // path, SQLite takes its file for moved away and refuses the write.
          if (opened->execute_batch(
                  "CREATE TABLE IF NOT EXISTS ours(x); INSERT INTO ours VALUES (1)")) {
            ++inserted;
            return Inserted;
          }
          if (sqlite3_extended_errcode(opened->handle()) != SQLITE_READONLY_DBMOVED) {
            ADD_FAILURE() << opened->last_error();
            ++wrong;
          }
          return std::nullopt;
        });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(counts.each_seen()) << "refused " << counts.seen[Refused] << ", wrote "
                                  << counts.seen[Inserted] << " of " << counts.attempts;
  EXPECT_EQ(read_bytes(other), other_bytes) << "an open reached the linked database";
  auto count = Connection::open(path, SQLITE_OPEN_READONLY, 1000)
                   ->prepare("SELECT count(*) FROM ours")
                   .value();
  ASSERT_TRUE(count.step().value());
  EXPECT_EQ(count.read_i64(0).value(), inserted.load());
}

}  // namespace
}  // namespace framewell::sqlite
