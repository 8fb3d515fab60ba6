#include "sync/db_reader/access.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <regex>

#include "support/capture_db.h"
#include "support/temp_home.h"

namespace framewell::sync::db_reader {
namespace {

using support::CaptureDb;
using support::CaptureSchema;

class DbReaderAccessTest : public support::TempHomeTest {
 protected:
  sqlite::Connection open() {
    auto connection = open_db();
    EXPECT_TRUE(connection.has_value()) << connection.error();
    return std::move(*connection);
  }
  std::string missing_text() const {
    return "Screenpipe DB not found at " + (home() / ".screenpipe" / "db.sqlite").string();
  }
};

TEST_F(DbReaderAccessTest, MissingDatabaseIsReportedWithItsFullPath) {
  EXPECT_EQ(db_path().error(), missing_text());
  EXPECT_EQ(open_db().error(), missing_text());
  EXPECT_EQ(local_db_fingerprint().error(), missing_text());
  EXPECT_FALSE(recording_schema_ready());
}

TEST_F(DbReaderAccessTest, DanglingLinkCountsAsMissing) {
  std::filesystem::create_directories(home() / ".screenpipe");
  std::filesystem::create_symlink(home() / "nowhere.sqlite", home() / ".screenpipe" / "db.sqlite");
  EXPECT_EQ(open_db().error(), missing_text());
}

TEST_F(DbReaderAccessTest, NoHomeDirectory) {
  const std::string saved = getenv("HOME");
  unsetenv("HOME");
  const auto path = db_path();
  setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(path.error(), "Could not determine home directory");
}

TEST_F(DbReaderAccessTest, UnreadableFileFailsToOpenWithTheLibrarysText) {
  std::filesystem::create_directories(home() / ".screenpipe");
  {
    std::ofstream garbage(home() / ".screenpipe" / "db.sqlite");
    garbage << std::string(4096, 'x');
  }
  auto connection = open_db();
  ASSERT_TRUE(connection.has_value());  // SQLite opens lazily and complains at first use
  auto probe = table_exists(*connection, "frames");
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(), "Failed to inspect schema for table frames: file is not a database");
}

TEST_F(DbReaderAccessTest, ConnectionIsReadOnly) {
  CaptureDb::create(home());
  sqlite::Connection connection = open();
  auto written = connection.execute_batch("INSERT INTO tags (name) VALUES ('x')");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "attempt to write a readonly database");
}

TEST_F(DbReaderAccessTest, TableExistsCountsOnlyTablesByExactName) {
  CaptureDb db = CaptureDb::create(home());
  db.exec("CREATE VIEW frame_view AS SELECT id FROM frames");
  sqlite::Connection connection = open();
  struct Case {
    const char* name;
    bool exists;
  };
  for (const Case& c : {Case{"frames", true}, Case{"FRAMES", false}, Case{"frame_view", false},
                        Case{"idx_frames_timestamp", false}, Case{"nothing", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table_exists(connection, c.name), c.exists);
  }
}

TEST_F(DbReaderAccessTest, HasColumnComparesWholeNamesCaseSensitively) {
  CaptureDb::create(
      home(), CaptureSchema::current().rename_column("ui_events", "session_id", "SESSION_ID"));
  sqlite::Connection connection = open();
  EXPECT_EQ(has_column(connection, "ui_events", "session_id"), false);
  EXPECT_EQ(has_column(connection, "ui_events", "SESSION_ID"), true);
  EXPECT_EQ(has_column(connection, "ui_events", "session"), false);
  EXPECT_EQ(has_column(connection, "no_such_table", "id"), false);
}

TEST_F(DbReaderAccessTest, HasColumnRefusesTableNamesThatWouldChangeTheProbe) {
  CaptureDb::create(home());
  sqlite::Connection connection = open();
  auto probe = has_column(connection, "frames') --", "id");
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error(),
            "Failed to inspect schema for frames') --: table name is not a plain identifier");
}

TEST_F(DbReaderAccessTest, HasColumnPassesOnTheDatabasesFailure) {
  CaptureDb db = CaptureDb::create(home(), CaptureSchema::current().without_table("audio_chunks"));
  db.exec("CREATE VIEW audio_chunks AS SELECT * FROM missing_table");
  sqlite::Connection connection = open();
  EXPECT_EQ(has_column(connection, "audio_chunks", "id").error(),
            "Failed to inspect schema for audio_chunks: no such table: main.missing_table");
}

TEST_F(DbReaderAccessTest, HasAnyColumnFindsEachEndTimeSpelling) {
  struct Case {
    const char* spelling;
    bool expected;
  };
  for (const Case& c : {Case{"end_time", true}, Case{"end_timestamp", true}, Case{"end_ts", true},
                        Case{"ended_at", true}, Case{"finished_at", false}}) {
    SCOPED_TRACE(c.spelling);
    const CaptureSchema current = CaptureSchema::current();
    CaptureDb::create(home(), std::string_view(c.spelling) == "end_time"
                                  ? current
                                  : current.rename_column("video_chunks", "end_time", c.spelling));
    sqlite::Connection connection = open();
    EXPECT_EQ(has_any_column(connection, "video_chunks"), c.expected);
  }
}

TEST_F(DbReaderAccessTest, HasAnyColumnTreatsAFailedProbeAsAbsent) {
  CaptureDb db = CaptureDb::create(home(), CaptureSchema::current().without_table("audio_chunks"));
  db.exec("CREATE VIEW audio_chunks AS SELECT * FROM missing_table");
  sqlite::Connection connection = open();
  EXPECT_FALSE(has_any_column(connection, "audio_chunks"));
}

TEST(FirstNonEmpty, TrimsUnicodeWhiteSpaceAndDropsEmptyText) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no value", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"blanks only", " \t\r\n ", std::nullopt},
      {"no-break and ideographic spaces only", "\u00a0\u3000", std::nullopt},
      {"spaces and a line end around", "  hello world \n", "hello world"},
      {"inner white space kept", "\u2003a\tb\u2003", "a\tb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_non_empty(c.input), c.expected);
  }
}

TEST_F(DbReaderAccessTest, RecordingSchemaNeedsFramesAndTranscriptions) {
  CaptureDb::create(home(), CaptureSchema::current().without_table("audio_transcriptions"));
  EXPECT_FALSE(recording_schema_ready());
  CaptureDb::create(home(), CaptureSchema::current().without_table("frames"));
  EXPECT_FALSE(recording_schema_ready());
  CaptureDb::create(home());
  EXPECT_TRUE(recording_schema_ready());
}

TEST_F(DbReaderAccessTest, SessionLookupNeedsInputEventsWithSessionAndTimestamp) {
  struct Case {
    const char* name;
    CaptureSchema schema;
    bool expected;
  };
  const Case cases[] = {
      {"full schema", CaptureSchema::current(), true},
      {"no ui_events", CaptureSchema::current().without_table("ui_events"), false},
      {"no session_id", CaptureSchema::current().without_column("ui_events", "session_id"), false},
      {"no timestamp", CaptureSchema::current().without_column("ui_events", "timestamp"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureDb::create(home(), c.schema);
    sqlite::Connection connection = open();
    EXPECT_EQ(session_lookup_available(connection), c.expected);
  }
}

TEST_F(DbReaderAccessTest, FingerprintNamesTheCanonicalFileAndItsIdentity) {
  // The engine folder reached through a link: the fingerprint names the real file.
  std::filesystem::create_directories(home() / "real");
  std::filesystem::create_directory_symlink(home() / "real", home() / ".screenpipe");
  CaptureDb db = CaptureDb::create(home());
  db.close();
  auto fingerprint = local_db_fingerprint();
  ASSERT_TRUE(fingerprint.has_value()) << fingerprint.error();
  const std::regex shape("v1:path=(.*):created=([0-9]+):unix:dev=([0-9]+):ino=([0-9]+)");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(*fingerprint, parts, shape)) << *fingerprint;
  EXPECT_EQ(parts[1].str(), (home() / "real" / "db.sqlite").string());
  struct stat metadata {};
  ASSERT_EQ(::stat(db.path().c_str(), &metadata), 0);
  EXPECT_EQ(parts[3].str(), std::to_string(metadata.st_dev));
  EXPECT_EQ(parts[4].str(), std::to_string(metadata.st_ino));
}

TEST_F(DbReaderAccessTest, FingerprintSurvivesWritesButNotRecreation) {
  CaptureDb db = CaptureDb::create(home());
  db.close();
  const std::string before = local_db_fingerprint().value();

  db.add_frame();
  db.close();
  EXPECT_EQ(local_db_fingerprint().value(), before);

  // Keep the old file alive under another name so the new one cannot reuse its inode.
  std::filesystem::rename(db.path(), home() / "old.sqlite");
  CaptureDb::create(home()).close();
  const std::string after = local_db_fingerprint().value();
  EXPECT_NE(after, before);
  EXPECT_NE(after.substr(after.find(":ino=")), before.substr(before.find(":ino=")));
}

TEST_F(DbReaderAccessTest, HeldFileIsTheFileTheConnectionOpened) {
  std::filesystem::create_directories(home() / "real");
  std::filesystem::create_directory_symlink(home() / "real", home() / ".screenpipe");
  CaptureDb db = CaptureDb::create(home());
  db.close();
  sqlite::Connection connection = open();
  auto held = held_db_file(connection);
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(held->fingerprint, local_db_fingerprint().value());
  struct stat metadata {};
  ASSERT_EQ(::stat(db.path().c_str(), &metadata), 0);
  EXPECT_EQ(held->modified_ns, static_cast<std::int64_t>(metadata.st_mtim.tv_sec) * 1'000'000'000 +
                                   metadata.st_mtim.tv_nsec);

  // Another file put at the path: the open connection still reads the first one, which
  // can no longer be told for certain; a new connection reads the new file.
  CaptureDb::create(home() / "other").close();
  std::filesystem::rename(CaptureDb::path_in(home() / "other"), db.path());
  EXPECT_FALSE(held_db_file(connection).has_value());
  auto again = held_db_file(open());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->fingerprint, local_db_fingerprint().value());
  EXPECT_NE(again->fingerprint, held->fingerprint);
}

// The child's verdict in the test below: 0 passed, kSkipped could not be set up, anything
// else failed; `why` says what happened.
constexpr int kSkipped = 77;
[[noreturn]] void finish_child(int pipe, int code, const std::string& why) {
  [[maybe_unused]] const auto written = ::write(pipe, why.data(), why.size());
  ::_exit(code);
}

// Another filesystem mounted over the database's folder, whose database has the inode the
// first one had: SQLite compares inodes only and says its file has not moved, so only the
// device tells the two apart. Mounts need a mount namespace of their own, made in a child
// process (a process with threads cannot move into one).
TEST_F(DbReaderAccessTest, AFileWithTheSameInodeOnAnotherFilesystemIsNotTheHeldFile) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    const int out = pipe_ends[1];
    const auto os_error = [](const char* step) {
      return fmt::format("{}: {}", step, std::strerror(errno));
    };
    if (::unshare(CLONE_NEWNS) != 0) finish_child(out, kSkipped, os_error("unshare"));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      finish_child(out, kSkipped, os_error("making mounts private"));
    const std::filesystem::path folder = home() / ".screenpipe";
    std::filesystem::create_directories(folder);
    const auto cover = [&] {
      if (::mount("i63-first", folder.c_str(), "tmpfs", 0, "mode=0700") != 0)
        finish_child(out, kSkipped, os_error("mounting a tmpfs"));
      CaptureDb::create(home()).close();
      struct stat info {};
      ::stat(CaptureDb::path_in(home()).c_str(), &info);
      return info;
    };
    const struct stat first = cover();
    auto connection = open_db();
    if (!connection) finish_child(out, 1, "open: " + connection.error());
    auto held = held_db_file(*connection);
    if (!held) finish_child(out, 1, "the first file was not told for certain: " + held.error());
    const struct stat second = cover();
    if (second.st_ino != first.st_ino || second.st_dev == first.st_dev)
      finish_child(out, kSkipped,
                   fmt::format("the two filesystems gave inodes {} and {}, not one", first.st_ino,
                               second.st_ino));
    int moved = 1;
    if (sqlite3_file_control(connection->handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) !=
            SQLITE_OK ||
        moved != 0)
      finish_child(out, kSkipped, "this SQLite saw the file move by itself");
    auto again = held_db_file(*connection);
    if (again) finish_child(out, 1, "the file on the other filesystem was taken for the held one");
    finish_child(out, 0, again.error());
  }
  ::close(pipe_ends[1]);
  std::string why;
  char buffer[256];
  for (ssize_t count; (count = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    why.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << why;
  if (WEXITSTATUS(status) == kSkipped) GTEST_SKIP() << "no second filesystem: " << why;
  EXPECT_EQ(WEXITSTATUS(status), 0) << why;
  EXPECT_EQ(why, "the path names another file than the one SQLite reads");
}

}  // namespace
}  // namespace framewell::sync::db_reader
