#include "cloud_logs/delivery/queue.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/ids.h"
#include "cloud_logs/failure_file.h"
#include "support/link_swap.h"
#include "support/odd_files.h"
#include "support/temp_home.h"

namespace framewell::cloud_logs {
namespace {

namespace stdfs = std::filesystem;

json::Json event_of(std::string level, std::string message = "m", bool failure_context = false) {
  return json::Json{{"event_id", ids::new_uuid_v4()},
                    {"level", std::move(level)},
                    {"message", std::move(message)},
                    {"failure_context", failure_context}};
}

const Scope kUserScope{"user-1", "https://w.example", std::nullopt, std::nullopt};

class QueueTest : public support::TempHomeTest {
 protected:
  stdfs::path db_path() const { return home() / "app" / "cloud-logs.sqlite"; }
  stdfs::path failure_dir() const { return home() / "app" / "cloud-logs.failures"; }

  Queue open(QueueLimits limits = {}) {
    auto queue = Queue::open(db_path(), limits);
    EXPECT_TRUE(queue) << (queue ? "" : queue.error());
    return std::move(*queue);
  }

  // Runs SQL on a second connection, as another program (or an older version) would.
  std::int64_t sql(const std::string& statement) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    std::int64_t value = 0;
    sqlite3_stmt* prepared = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &prepared, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    if (sqlite3_step(prepared) == SQLITE_ROW) value = sqlite3_column_int64(prepared, 0);
    sqlite3_finalize(prepared);
    sqlite3_close(db);
    return value;
  }

  // The rejected files whose name starts with `prefix`, with their content, by name.
  std::map<std::string, std::string> rejected(std::string_view prefix) const {
    std::map<std::string, std::string> found;
    for (const auto& entry : stdfs::directory_iterator(failure_dir())) {
      const std::string name = entry.path().filename();
      if (name.starts_with(prefix) && name.ends_with(".rejected") && entry.is_regular_file())
        found[name] = framewell::fs::read_state_file(entry.path()).value_or("");
    }
    return found;
  }

  // A row as another program, an older version or a damaged disk may leave it.
  struct RawRow {
    std::string payload;
    std::string owner = "user-1";
    int age_days = 0;
    int acknowledged = 0;
  };

  // The database made with plain SQL: today's tables, but no index on event ids.
  void make_database_without_index(const std::vector<RawRow>& rows) {
    stdfs::create_directories(db_path().parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE events (sequence INTEGER PRIMARY KEY AUTOINCREMENT, "
                           "owner TEXT NOT NULL, endpoint TEXT NOT NULL, created_at INTEGER NOT "
                           "NULL, payload TEXT NOT NULL, acknowledged INTEGER NOT NULL DEFAULT 0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db,
                           "INSERT INTO events(owner,endpoint,created_at,payload,acknowledged)"
                           " VALUES (?1,'https://w.example',unixepoch('now',?2),?3,?4)",
                           -1, &insert, nullptr),
        SQLITE_OK);
    for (const auto& row : rows) {
      const std::string age = fmt::format("-{} days", row.age_days);
      sqlite3_bind_text(insert, 1, row.owner.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, age.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, row.payload.data(), static_cast<int>(row.payload.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 4, row.acknowledged);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ::chmod(db_path().c_str(), 0600);
  }

  bool has_event_id_index() {
    return sql("SELECT count(*) FROM sqlite_master WHERE type='index' AND "
               "name='events_event_id'") == 1;
  }

  // The payloads of the rejected files set aside from queued rows, by sequence.
  std::map<std::int64_t, std::string> set_aside_rows() const {
    std::map<std::int64_t, std::string> found;
    if (!stdfs::exists(failure_dir())) return found;
    for (const auto& [name, text] : rejected("queued-"))
      found[std::stoll(name.substr(7, name.find('-', 7) - 7))] = text;
    return found;
  }

  std::vector<std::string> event_ids(const json::Json& body) {
    std::vector<std::string> ids;
    for (const auto& event : body["events"]) ids.push_back(event["event_id"]);
    return ids;
  }

  json::Json batch(Queue& queue, std::string owner = "user-1",
                   std::string endpoint = "https://w.example") {
    auto body = queue.batch(owner, endpoint);
    EXPECT_TRUE(body) << (body ? "" : body.error());
    return body ? *body : json::Json();
  }
};

TEST_F(QueueTest, OpenCreatesAnOwnerOnlyDatabaseAndMigratesAnOlderOne) {
  stdfs::create_directories(db_path().parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE events (sequence INTEGER PRIMARY KEY AUTOINCREMENT, owner "
                         "TEXT NOT NULL, endpoint TEXT NOT NULL, created_at INTEGER NOT NULL, "
                         "payload TEXT NOT NULL);"
                         "INSERT INTO events(owner,endpoint,created_at,payload) "
                         "VALUES ('','',1,'{\"event_id\":\"a\"}');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ::chmod(db_path().c_str(), 0600);

  std::string first_id;
  {
    Queue queue = open();
    first_id = queue.installation_id();
    EXPECT_TRUE(is_uuid(first_id));
    EXPECT_EQ(queue.queued_bytes(), 16);
  }
  EXPECT_EQ(sql("SELECT acknowledged FROM events"), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('events') WHERE name='acknowledged'"), 1);
  Queue again = open();
  EXPECT_EQ(again.installation_id(), first_id);
  EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('events')"), 6);
  EXPECT_EQ(again.failure_dir(), failure_dir());

  stdfs::remove_all(home() / "app");
  open();
  struct stat info {};
  ASSERT_EQ(::stat(db_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Opened by the queue thread, which the exit joins: a FIFO in the database's place must
// not hold it, nor a link lead elsewhere.
TEST_F(QueueTest, AnOddFileInTheDatabasesPlaceIsRefused) {
  stdfs::create_directories(db_path().parent_path());
  for (const auto& kind : support::odd_files()) {
    SCOPED_TRACE(kind.name);
    stdfs::remove_all(db_path());
    kind.make(db_path());
    support::FifoWatch watch({db_path()});
    auto opened = Queue::open(db_path());
    EXPECT_EQ(watch.releases(), 0) << "the queue waited on a FIFO";
    EXPECT_FALSE(opened.has_value());
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(db_path())));
  }
}

// The queue is opened as another program swaps a link to its own database in and out of the
// queue's place: the queue's tables go into its own file or the open is refused, saying why;
// never into the other database.
TEST_F(QueueTest, ALinkSwappedIntoTheDatabasesPlaceIsNeverFollowed) {
  open();
  const stdfs::path other = home() / "other.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE marker(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string other_bytes = framewell::fs::read_file(other).value();
  std::string installation_id;
  std::atomic<int> wrong{0};
  support::RaceCounts counts;
  {
    support::LinkSwap swap(db_path(), other);
    std::mutex mutex;
    enum Outcome : std::size_t { Refused, Opened, Outcomes };
    counts = support::race_until_each_seen(
        3, Outcomes, std::chrono::minutes(2), [&]() -> std::optional<std::size_t> {
          auto queue = Queue::open(db_path());
          if (!queue) {
            if (queue.error() != db_path().string() + " is a symbolic link" &&
                queue.error() != db_path().string() + " was a symbolic link while it was opened") {
              ADD_FAILURE() << queue.error();
              ++wrong;
            }
            return Refused;
          }
          std::lock_guard lock(mutex);
          if (installation_id.empty()) installation_id = queue->installation_id();
          if (queue->installation_id() != installation_id) ++wrong;
          return Opened;
        });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(counts.each_seen()) << "refused " << counts.seen[0] << ", opened " << counts.seen[1]
                                  << " of " << counts.attempts;
  EXPECT_EQ(framewell::fs::read_file(other).value(), other_bytes)
      << "the queue wrote into the linked database";
}

TEST_F(QueueTest, AnEventIsStoredOnceAndCountedOnce) {
  Queue queue = open();
  auto event = event_of("INFO");
  ASSERT_TRUE(queue.append(kUserScope, event));
  ASSERT_TRUE(queue.append(kUserScope, event));
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 1);
  EXPECT_EQ(queue.queued_bytes(), static_cast<std::int64_t>(json::dump_compact(event).size()));
}

TEST_F(QueueTest, ProtectedEventsOutliveTheOthersButNotTheCap) {
  const std::string message(900, 'x');  // about 1,000 bytes an event
  Queue queue = open(QueueLimits{.size_cap_bytes = 50'000});
  ASSERT_TRUE(queue.append(kUserScope, event_of("INFO", message)));
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(queue.append(kUserScope, event_of("WARN", message)));
    ASSERT_TRUE(queue.append(kUserScope, event_of("ERROR", message)));
    ASSERT_TRUE(queue.append(kUserScope, event_of("INFO", message, true)));
  }
  ASSERT_LT(queue.queued_bytes(), 50'000);
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 46);

  // Past the cap the INFO event goes first; with only protected events left, the oldest of
  // them go, ten at a time, and every one is counted.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(queue.append(kUserScope, event_of("ERROR", message)));
  EXPECT_LE(queue.queued_bytes(), 50'000);
  EXPECT_EQ(sql("SELECT count(*) FROM events WHERE json_extract(payload,'$.failure_context')=0 "
                "AND json_extract(payload,'$.level')='INFO'"),
            0);
  // The first crossing took the INFO event and ten protected ones, the next one ten more.
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 40);
  EXPECT_EQ(sql("SELECT min(sequence) FROM events"), 22);
  EXPECT_EQ(sql("SELECT max(sequence) FROM events"), 61);
  EXPECT_EQ(sql("SELECT CAST(value AS INTEGER) FROM metadata WHERE key='dropped'"), 21);
  EXPECT_EQ(queue.queued_bytes(), sql("SELECT sum(length(CAST(payload AS BLOB))) FROM events"));
}

TEST_F(QueueTest, TheSizeCapDiscardsTheOldestHundredUnprotectedEvents) {
  const std::string message(1'000, 'x');
  Queue queue = open(QueueLimits{.size_cap_bytes = 150'000});
  ASSERT_TRUE(queue.append(kUserScope, event_of("WARN", message)));
  for (int i = 0; i < 140; ++i) ASSERT_TRUE(queue.append(kUserScope, event_of("INFO", message)));
  // One step went over the cap: the oldest 100 INFO events went, the older WARN stayed.
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 41);
  EXPECT_EQ(sql("SELECT CAST(value AS INTEGER) FROM metadata WHERE key='dropped'"), 100);
  EXPECT_EQ(sql("SELECT min(sequence) FROM events WHERE json_extract(payload,'$.level')='INFO'"),
            102);
  EXPECT_EQ(sql("SELECT json_extract(payload,'$.level')='WARN' FROM events WHERE sequence=1"), 1);
  EXPECT_EQ(queue.queued_bytes(), sql("SELECT sum(length(CAST(payload AS BLOB))) FROM events"));
}

TEST_F(QueueTest, TheAgeLimitDiscardsOnlyOldUnprotectedEvents) {
  Queue queue = open();
  for (auto level : {"INFO", "DEBUG", "WARN", "ERROR"})
    ASSERT_TRUE(queue.append(kUserScope, event_of(level)));
  ASSERT_TRUE(queue.append(kUserScope, event_of("INFO", "unreadable", true)));
  ASSERT_TRUE(queue.append(kUserScope, event_of("INFO", "recent")));
  sql("UPDATE events SET created_at = unixepoch('now', '-8 days') WHERE sequence <= 5");

  auto body = batch(queue);
  std::vector<std::string> messages;
  for (const auto& event : body["events"])
    messages.push_back(event["level"].get<std::string>() + ":" +
                       event["message"].get<std::string>());
  EXPECT_EQ(messages,
            (std::vector<std::string>{"WARN:m", "ERROR:m", "INFO:unreadable", "INFO:recent"}));
  EXPECT_EQ(body["dropped_events"], 2);
}

TEST_F(QueueTest, AnotherUsersEventsExpireWhateverTheirLevel) {
  Queue queue = open();
  const Scope other{"user-2", "https://w.example", std::nullopt, std::nullopt};
  const Scope unowned{std::nullopt, "https://w.example", std::nullopt, std::nullopt};
  ASSERT_TRUE(queue.append(other, event_of("ERROR", "other old")));
  ASSERT_TRUE(queue.append(other, event_of("INFO", "other unreadable", true)));
  ASSERT_TRUE(queue.append(kUserScope, event_of("WARN", "mine old")));
  ASSERT_TRUE(queue.append(unowned, event_of("ERROR", "unowned old")));
  ASSERT_TRUE(queue.append(other, event_of("WARN", "other recent")));
  sql("UPDATE events SET created_at = unixepoch('now', '-8 days') WHERE sequence <= 4");

  batch(queue);
  std::vector<std::string> left;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT json_extract(payload,'$.message') FROM events "
                               "ORDER BY sequence",
                               -1, &rows, nullptr),
            SQLITE_OK);
  while (sqlite3_step(rows) == SQLITE_ROW)
    left.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
  sqlite3_finalize(rows);
  sqlite3_close(db);
  EXPECT_EQ(left, (std::vector<std::string>{"mine old", "unowned old", "other recent"}));
  EXPECT_EQ(sql("SELECT CAST(value AS INTEGER) FROM metadata WHERE key='dropped'"), 2);
}

TEST_F(QueueTest, ABatchHoldsThisUsersAndUnownedEventsForThisServerOrNone) {
  Queue queue = open();
  struct Row {
    const char* owner;
    const char* endpoint;
    bool in_batch;
  };
  const Row rows[] = {
      {"user-1", "https://w.example", true},  {"user-1", "", true},
      {"", "https://w.example", true},        {"", "", true},
      {"user-2", "https://w.example", false}, {"user-1", "https://other.example", false},
      {"", "https://other.example", false},
  };
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    auto event = event_of("INFO");
    Scope scope{*row.owner ? std::optional<std::string>(row.owner) : std::nullopt, row.endpoint,
                std::nullopt, std::nullopt};
    ASSERT_TRUE(queue.append(scope, event));
    if (row.in_batch) expected.push_back(event["event_id"]);
  }
  auto body = batch(queue);
  EXPECT_EQ(event_ids(body), expected);
  EXPECT_EQ(body["installation_id"], queue.installation_id());
  // The queue numbers events that carry no sequence of their own.
  EXPECT_EQ(body["events"][0]["sequence"], 1);
}

// A row nobody could acknowledge used to go out with every batch, for ever.
TEST_F(QueueTest, RowsWithoutAnEventIdAreSetAsideNotSent) {
  Queue queue = open();
  auto good = event_of("INFO");
  ASSERT_TRUE(queue.append(kUserScope, good));
  sql("INSERT INTO events(owner,endpoint,created_at,payload,acknowledged) VALUES "
      "('user-1','https://w.example',unixepoch(),'{\"event_id\":\"not-a-uuid\"}',0),"
      "('user-1','https://w.example',unixepoch(),'[\"no id\"]',0)");
  // What holds the names the sequence alone would give is neither waited on (a FIFO would
  // hold the queue thread) nor written through (a link would overwrite another file).
  stdfs::create_directories(failure_dir());
  ASSERT_EQ(::mkfifo((failure_dir() / "queued-2.rejected").c_str(), 0600), 0);
  ASSERT_TRUE(fs::write_owner_only(home() / "elsewhere", "someone else's"));
  stdfs::create_symlink(home() / "elsewhere", failure_dir() / "queued-3.rejected");
  support::FifoWatch watch({failure_dir() / "queued-2.rejected"});
  testing::internal::CaptureStderr();
  auto body = batch(queue);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(watch.releases(), 0) << "the queue waited on a FIFO";
  EXPECT_EQ(event_ids(body), std::vector<std::string>{good["event_id"]});
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 1);
  const auto second = rejected("queued-2-");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.begin()->second, R"({"event_id":"not-a-uuid"})");
  const auto third = rejected("queued-3-");
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third.begin()->second, R"(["no id"])");
  EXPECT_EQ(framewell::fs::read_file(home() / "elsewhere").value_or(""), "someone else's");
  EXPECT_TRUE(stdfs::is_symlink(failure_dir() / "queued-3.rejected"));
  EXPECT_NE(printed.find("Queued log event set aside at "), std::string::npos) << printed;
  EXPECT_EQ(event_ids(batch(queue)), std::vector<std::string>{good["event_id"]});
}

// SQLite's JSON functions fail a whole statement on one payload they cannot read: such a row,
// left by a damaged disk or another program in a database without the event id index, used
// to fail every batch or every acknowledgement, and so stop delivery for good. Every row
// the server could not acknowledge is set aside with a line, an old one is counted as
// dropped, and the rest go out over several batches, once each. With the index made at
// open and, as when it cannot be made, without it.
TEST_F(QueueTest, RowsThatAreNotJsonOrNameNoEventNeverStopTheOthers) {
  const std::string shadowed = ids::new_uuid_v4();
  const std::string escaped = ids::new_uuid_v4();
  // Payloads the server could not acknowledge, each kept in a file with its reason.
  const std::vector<std::string> unsendable = {
      R"({"event_id":)",                      // cut short
      "{broken",                              // not JSON at all
      R"({"event_id":"x","level":"INFO",})",  // a trailing comma
      "[1]",
      R"("x")",
      "null",
      "5",
      R"({"event_id":5})",
      R"({"event_id":null})",
      R"({"event_id":{"a":1}})",
      R"({"event_id":[")" + ids::new_uuid_v4() + R"("]})",
      // SQLite reads the first of a key given twice, our reader the last; and only one of
      // them reads the escape in a key. Sent, neither could ever be acknowledged.
      R"({"event_id":")" + ids::new_uuid_v4() + R"(","event_id":")" + shadowed + R"("})",
      R"({"event\u005fid":")" + escaped + R"("})",
  };
  const std::string acknowledged_broken = R"({"event_id":"acknowledged but cut)";
  const std::string old_broken = R"({"level":"INFO" old and cut)";
  const std::string other_users_broken = R"({"level": other user's)";

  for (const bool drop_index : {false, true}) {
    SCOPED_TRACE(drop_index ? "without the index" : "with the index");
    stdfs::remove_all(home() / "app");
    std::vector<RawRow> rows;
    std::vector<std::string> good;
    std::map<std::int64_t, std::string> expected_aside;
    const auto add_good = [&] {
      good.push_back(ids::new_uuid_v4());
      rows.push_back(
          {json::dump_compact(json::Json{{"event_id", good.back()}, {"level", "INFO"}})});
    };
    rows.push_back({other_users_broken, "user-2"});
    rows.push_back({acknowledged_broken, "user-1", 0, 1});
    expected_aside[2] = acknowledged_broken;
    rows.push_back({old_broken, "user-1", 8});
    for (const auto& payload : unsendable) {
      for (int i = 0; i < 7; ++i) add_good();
      rows.push_back({payload});
      expected_aside[static_cast<std::int64_t>(rows.size())] = payload;
    }
    while (good.size() < 230) add_good();  // three batches
    make_database_without_index(rows);

    Queue queue = open();
    EXPECT_TRUE(has_event_id_index());
    if (drop_index) sql("DROP INDEX IF EXISTS events_event_id");

    testing::internal::CaptureStderr();
    std::vector<std::string> delivered;
    std::vector<std::int64_t> reported_dropped;
    // Each batch carries at least one event until the queue is empty: a row sent again and
    // again would keep the loop going to its bound.
    for (int round = 0; round < 10; ++round) {
      auto body = queue.batch("user-1", "https://w.example");
      if (!body) {
        ADD_FAILURE() << body.error();
        break;
      }
      reported_dropped.push_back((*body)["dropped_events"]);
      if ((*body)["events"].empty()) break;
      const auto ids = event_ids(*body);
      delivered.insert(delivered.end(), ids.begin(), ids.end());
      if (auto acknowledged = queue.acknowledge(*body, ids); !acknowledged) {
        ADD_FAILURE() << acknowledged.error();
        break;
      }
    }
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(delivered, good);
    EXPECT_EQ(reported_dropped.size(), 4u) << "three batches, then an empty one";
    EXPECT_EQ(reported_dropped.front(), 1) << "the old row is counted as dropped";
    EXPECT_EQ(reported_dropped.back(), 0);
    EXPECT_EQ(set_aside_rows(), expected_aside);
    std::size_t lines = 0;
    for (std::size_t at = printed.find("Queued log event set aside at "); at != std::string::npos;
         at = printed.find("Queued log event set aside at ", at + 1))
      ++lines;
    EXPECT_EQ(lines, expected_aside.size()) << printed;
    // Another user's row waits for that user, and blocks nobody meanwhile.
    EXPECT_EQ(sql("SELECT count(*) FROM events"), 1);
    EXPECT_EQ(sql("SELECT count(*) FROM events WHERE owner='user-2'"), 1);
    EXPECT_EQ(queue.queued_bytes(), static_cast<std::int64_t>(other_users_broken.size()));

    // New events still go in and out; once only where the index refuses a repeat.
    auto later = event_of("INFO");
    ASSERT_TRUE(queue.append(kUserScope, later));
    if (!drop_index) {
      ASSERT_TRUE(queue.append(kUserScope, later));
    }
    EXPECT_EQ(event_ids(batch(queue)), std::vector<std::string>{later["event_id"]});
  }
}

// Only rows repeating an earlier row's event id keep the unique index on event ids from
// being made. Each is set aside and the first kept; an open sets aside a bounded number,
// and until none is left the queue delivers without the index.
TEST_F(QueueTest, RowsRepeatingAnEventIdAreSetAsideSoTheIndexCanBeMade) {
  const std::string repeated = ids::new_uuid_v4();
  const auto payload = [&](const std::string& id, int copy) {
    return json::dump_compact(
        json::Json{{"event_id", id}, {"message", fmt::format("copy {}", copy)}});
  };
  std::vector<RawRow> rows = {{payload(repeated, 0)}, {"{not json"}, {"{not json"}};
  const std::string once = ids::new_uuid_v4();
  rows.push_back({payload(once, 0)});
  for (int copy = 1; copy <= 150; ++copy) rows.push_back({payload(repeated, copy)});
  make_database_without_index(rows);

  testing::internal::CaptureStderr();
  {
    Queue first = open({.rejected_file_limit = 1000});
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "Cloud log queue runs without its event id index: UNIQUE constraint failed"),
              std::string::npos);
    EXPECT_FALSE(has_event_id_index());
    EXPECT_EQ(set_aside_rows().size(), 100u);
    EXPECT_EQ(set_aside_rows().begin()->second, payload(repeated, 1));
    // Without the index the queue still builds batches; the repeats left wait for the next
    // open.
    testing::internal::CaptureStderr();
    auto body = first.batch("user-1", "https://w.example");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(event_ids(*body).front(), repeated);
  }
  testing::internal::CaptureStderr();
  Queue queue = open({.rejected_file_limit = 1000});
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has_event_id_index());
  EXPECT_EQ(printed.find("without its event id index"), std::string::npos) << printed;
  const auto aside = set_aside_rows();
  EXPECT_EQ(aside.size(), 152u) << "150 repeats, and both rows that are not JSON";
  EXPECT_EQ(aside.rbegin()->second, payload(repeated, 150));
  EXPECT_EQ(event_ids(batch(queue)), (std::vector<std::string>{repeated, once}));
  // The index refuses an event stored before.
  ASSERT_TRUE(queue.append(kUserScope, json::Json{{"event_id", once}, {"message", "again"}}));
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 2);
}

// Rejected files are never written over: once the database has been made again its
// sequence numbers repeat, and a second event without an id is named like the first. And
// they are bounded as they are written, not only when the sink writes a failure file.
TEST_F(QueueTest, RejectedFilesNeverReplaceEachOtherAndAreBoundedWhenWritten) {
  const auto insert_nameless = [&](int count) {
    for (int i = 0; i < count; ++i)
      sql("INSERT INTO events(owner,endpoint,created_at,payload,acknowledged) VALUES "
          "('user-1','https://w.example',unixepoch(),'{\"event_id\":\"nameless-" +
          std::to_string(i) + "\"}',0)");
  };
  {
    Queue first = open();
    insert_nameless(1);
    testing::internal::CaptureStderr();
    batch(first);
    testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(rejected("queued-1-").size(), 1u);
  stdfs::remove(db_path());
  {
    Queue again = open();  // made again: its first row is sequence 1 once more
    insert_nameless(1);
    testing::internal::CaptureStderr();
    batch(again);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(rejected("queued-1-").size(), 2u);

  // Two failure files of events with the same id that is no UUID, taken in one after the
  // other, keep both.
  json::Json nameless = {{"event_id", "not-a-uuid"}, {"level", "ERROR"}, {"message", "first"}};
  Queue queue = open({.rejected_file_limit = 3});
  for (const char* message : {"first", "second"}) {
    nameless["message"] = message;
    ASSERT_TRUE(fs::write_owner_only(failure_dir() / "not-a-uuid.json",
                                     to_json_text(PendingFailure{kUserScope, nameless})));
    testing::internal::CaptureStderr();
    batch(queue);
    testing::internal::GetCapturedStderr();
  }
  const auto kept = rejected("not-a-uuid");
  ASSERT_EQ(kept.size(), 2u);
  std::set<std::string> messages;
  for (const auto& [name, text] : kept)
    messages.insert(parse_pending_failure(text)->event["message"].get<std::string>());
  EXPECT_EQ(messages, (std::set<std::string>{"first", "second"}));
  EXPECT_EQ(rejected("").size(), 3u) << "the bound already holds after a take-in";

  // 40 rows set aside in one batch leave only the newest few files.
  insert_nameless(40);
  testing::internal::CaptureStderr();
  batch(queue);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rejected("").size(), 3u);
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 0);
}

// A row set aside leaves the size count with its bytes: still counted, it made the cap
// discard real events and kept the emptied database from ever being compacted.
TEST_F(QueueTest, ARowSetAsideNoLongerCountsTowardsTheCap) {
  open();  // the database as an earlier run left it, with a row nobody can acknowledge
  sql("INSERT INTO events(owner,endpoint,created_at,payload,acknowledged) VALUES "
      "('user-1','https://w.example',unixepoch(),'{\"event_id\":\"not-a-uuid\",\"message\":\"" +
      std::string(520, 'r') + "\"}',0)");
  Queue queue = open({.size_cap_bytes = 1300});
  ASSERT_GT(queue.queued_bytes(), 540);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(batch(queue)["events"].empty());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rejected("queued-1-").size(), 1u);
  EXPECT_EQ(queue.queued_bytes(), 0);

  // Two events of about 560 bytes each fit under the cap together.
  auto first = event_of("INFO", std::string(470, 'a'));
  auto second = event_of("INFO", std::string(470, 'b'));
  ASSERT_TRUE(queue.append(kUserScope, first));
  ASSERT_TRUE(queue.append(kUserScope, second));
  auto body = batch(queue);
  EXPECT_EQ(event_ids(body), (std::vector<std::string>{first["event_id"], second["event_id"]}));
  EXPECT_EQ(body["dropped_events"], 0);
  EXPECT_EQ(queue.queued_bytes(), static_cast<std::int64_t>(json::dump_compact(first).size() +
                                                            json::dump_compact(second).size()));
}

TEST_F(QueueTest, ABatchStopsAtOneHundredEventsOrTheByteBudget) {
  Queue queue = open();
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(queue.append(kUserScope, event_of("INFO")));
  EXPECT_EQ(batch(queue)["events"].size(), 100u);

  Queue big = [&] {
    stdfs::remove_all(home() / "app");
    return open();
  }();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(big.append(kUserScope, event_of("INFO", std::string(200'000, 'y'))));
  auto body = batch(big);
  EXPECT_EQ(body["events"].size(), 2u);
  EXPECT_LE(json::dump_compact(body).size(), kBatchBudgetBytes);

  stdfs::remove_all(home() / "app");
  Queue huge = open();
  ASSERT_TRUE(huge.append(kUserScope, event_of("INFO", std::string(600'000, 'z'))));
  EXPECT_TRUE(batch(huge)["events"].empty());
}

TEST_F(QueueTest, AcknowledgingMarksOnlyTheBatchsEventsAndTakesReportedLossesOff) {
  Queue queue = open();
  auto sent = event_of("INFO");
  auto later = event_of("INFO");
  ASSERT_TRUE(queue.append(kUserScope, sent));
  ASSERT_TRUE(queue.add_dropped(5));
  auto body = batch(queue);
  ASSERT_EQ(body["dropped_events"], 5);
  ASSERT_TRUE(queue.append(kUserScope, later));
  ASSERT_TRUE(queue.add_dropped(2));  // lost after the batch was built

  std::vector<std::string> accepted = {sent["event_id"], later["event_id"], "not-in-batch"};
  ASSERT_TRUE(queue.acknowledge(body, accepted));
  EXPECT_EQ(event_ids(batch(queue)), std::vector<std::string>{later["event_id"]});
  EXPECT_EQ(sql("SELECT CAST(value AS INTEGER) FROM metadata WHERE key='dropped'"), 2);
  EXPECT_EQ(queue.queued_bytes(), static_cast<std::int64_t>(json::dump_compact(later).size()));

  // More reported than counted: the count stops at 0.
  json::Json overstated = {{"dropped_events", 9}, {"events", json::Json::array()}};
  ASSERT_TRUE(queue.acknowledge(overstated, {}));
  EXPECT_EQ(sql("SELECT CAST(value AS INTEGER) FROM metadata WHERE key='dropped'"), 0);
}

TEST_F(QueueTest, FailureFilesAreTakenInOnceAndBadOnesAreKept) {
  Queue queue = open();
  stdfs::create_directories(failure_dir());
  auto stored = event_of("ERROR", "already stored");
  ASSERT_TRUE(queue.append(kUserScope, stored));
  ASSERT_TRUE(persist_failure(failure_dir(), kUserScope, stored));
  auto fresh = event_of("WARN", "fresh");
  ASSERT_TRUE(persist_failure(failure_dir(), kUserScope, fresh));
  const std::string unreadable = "11111111-1111-4111-8111-111111111111";
  ASSERT_TRUE(fs::write_owner_only(failure_dir() / (unreadable + ".json"), "{\"scope\":"));
  auto pending = event_of("ERROR", "being written");
  ASSERT_TRUE(
      fs::write_owner_only(failure_dir() / (pending["event_id"].get<std::string>() + ".pending"),
                           to_json_text(PendingFailure{kUserScope, pending})));
  // Nothing the server could acknowledge: set aside instead of blocking every batch.
  json::Json nameless = {{"event_id", "not-a-uuid"}, {"level", "ERROR"}};
  ASSERT_TRUE(fs::write_owner_only(failure_dir() / "22222222-2222-4222-8222-222222222222.json",
                                   to_json_text(PendingFailure{kUserScope, nameless})));

  testing::internal::CaptureStderr();
  auto body = batch(queue);
  std::string printed = testing::internal::GetCapturedStderr();

  std::vector<std::string> messages;
  for (const auto& event : body["events"]) messages.push_back(event["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"already stored", "fresh"}));
  EXPECT_NE(printed.find("1 unreadable failure log retained in " + failure_dir().string() + ": " +
                         unreadable + ".json ("),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Failure log set aside at "), std::string::npos);
  std::vector<std::string> left;
  for (const auto& entry : stdfs::directory_iterator(failure_dir()))
    left.push_back(entry.path().filename());
  std::vector<std::string> expected_left = {unreadable + ".json",
                                            "22222222-2222-4222-8222-222222222222.rejected",
                                            pending["event_id"].get<std::string>() + ".pending"};
  std::sort(left.begin(), left.end());
  std::sort(expected_left.begin(), expected_left.end());
  EXPECT_EQ(left, expected_left);
  // The unreadable file is not read again while it stays as it is; once it changed it is
  // read again, and taken in when it reads.
  testing::internal::CaptureStderr();
  batch(queue);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("unreadable failure log"),
            std::string::npos);
  auto repaired = event_of("ERROR", "repaired");
  repaired["event_id"] = unreadable;
  ASSERT_TRUE(fs::write_owner_only(failure_dir() / (unreadable + ".json"),
                                   to_json_text(PendingFailure{kUserScope, repaired})));
  messages.clear();
  body = batch(queue);
  for (const auto& event : body["events"]) messages.push_back(event["message"]);
  EXPECT_EQ(messages, (std::vector<std::string>{"already stored", "fresh", "repaired"}));
}

// Lines printed by the take-ins about failure files that cannot be read.
std::vector<std::string> unreadable_lines(const std::string& printed) {
  std::vector<std::string> lines;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);)
    if (line.find("unreadable failure log") != std::string::npos) lines.push_back(line);
  return lines;
}

// Failure files that cannot be read take no place of the readable ones: however many there
// are, a readable one goes in at once, and each take-in says what it found in one line.
// Beyond a bound of its own a take-in leaves the rest for the next one.
TEST_F(QueueTest, UnreadableFailureFilesNeverHoldBackTheReadableOnes) {
  Queue queue = open();
  stdfs::create_directories(failure_dir());
  const auto unreadable = [&](int count) {
    for (int i = 0; i < count; ++i)
      std::ofstream(failure_dir() / (ids::new_uuid_v4() + ".json")) << "{\"scope\":";
  };
  unreadable(400);
  auto readable = event_of("ERROR", "readable");
  ASSERT_TRUE(persist_failure(failure_dir(), kUserScope, readable));

  testing::internal::CaptureStderr();
  auto body = batch(queue);
  auto lines = unreadable_lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(body["events"].size(), 1u);
  EXPECT_EQ(body["events"][0]["message"], "readable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("400 unreadable failure logs retained in ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("; and 397 more")) << lines[0];
  std::size_t kept = 0;
  for (const auto& entry : stdfs::directory_iterator(failure_dir()))
    kept += entry.path().extension() == ".json";
  EXPECT_EQ(kept, 400u);

  // Unchanged, they are not read again.
  testing::internal::CaptureStderr();
  batch(queue);
  EXPECT_TRUE(unreadable_lines(testing::internal::GetCapturedStderr()).empty());

  // Past the bound of one take-in, the next one reads on from there.
  unreadable(kMaxUnreadableFailureFilesPerTakeIn + 50);
  auto later = event_of("ERROR", "later");
  ASSERT_TRUE(persist_failure(failure_dir(), kUserScope, later));
  std::vector<std::string> messages;
  std::vector<std::string> all_lines;
  for (int take_in = 0; take_in < 2; ++take_in) {
    testing::internal::CaptureStderr();
    const json::Json taken = batch(queue);
    for (const auto& event : taken["events"]) messages.push_back(event["message"]);
    for (auto& line : unreadable_lines(testing::internal::GetCapturedStderr()))
      all_lines.push_back(std::move(line));
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "later"), messages.end());
  ASSERT_EQ(all_lines.size(), 2u);
  EXPECT_TRUE(all_lines[0].starts_with(
      fmt::format("{} unreadable failure logs retained in ", kMaxUnreadableFailureFilesPerTakeIn)))
      << all_lines[0];
  EXPECT_TRUE(all_lines[1].starts_with("50 unreadable failure logs retained in ")) << all_lines[1];
}

// Taken in on the queue thread: a FIFO there must not hold it, a device not fill its
// memory. Each is unreadable, reported and left where it is.
TEST_F(QueueTest, OddFilesAmongTheFailureFilesAreUnreadableAndKept) {
  Queue queue = open();
  stdfs::create_directories(failure_dir());
  auto fresh = event_of("WARN", "fresh");
  ASSERT_TRUE(persist_failure(failure_dir(), kUserScope, fresh));
  std::vector<stdfs::path> odd;
  for (const auto& kind : support::odd_files()) {
    odd.push_back(failure_dir() / (ids::new_uuid_v4() + ".json"));
    kind.make(odd.back());
  }
  support::FifoWatch watch(odd);

  testing::internal::CaptureStderr();
  auto body = batch(queue);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(watch.releases(), 0) << "the queue waited on a FIFO";
  ASSERT_EQ(body["events"].size(), 1u);
  EXPECT_EQ(body["events"][0]["message"], "fresh");
  EXPECT_NE(printed.find(fmt::format("{} unreadable failure logs retained in ", odd.size())),
            std::string::npos)
      << printed;
  for (const auto& path : odd) {
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(path))) << path;
    EXPECT_NE(printed.find(path.filename().string() + " ("), std::string::npos) << printed;
  }
}

TEST_F(QueueTest, AnAcknowledgedEventLosesItsFailureFilesThenItsRow) {
  Queue queue = open();
  stdfs::create_directories(failure_dir());
  auto event = event_of("ERROR");
  ASSERT_TRUE(persist_failure(failure_dir(), kUserScope, event));
  auto body = batch(queue);
  ASSERT_EQ(body["events"].size(), 1u);
  // A stray copy under the other name goes too.
  const std::string id = event["event_id"];
  ASSERT_TRUE(fs::write_owner_only(failure_dir() / (id + ".pending"), "x"));
  ASSERT_TRUE(queue.acknowledge(body, std::vector<std::string>{id}));
  EXPECT_TRUE(stdfs::is_empty(failure_dir()));
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 0);
  EXPECT_EQ(queue.queued_bytes(), 0);
}

TEST_F(QueueTest, AnEmptiedDatabaseWithManyFreePagesIsCompacted) {
  Queue queue = open();
  std::vector<std::string> ids;
  for (int i = 0; i < 18; ++i) {
    auto event = event_of("INFO", std::string(1'000'000, 'p'));
    ids.push_back(event["event_id"]);
    ASSERT_TRUE(queue.append(kUserScope, event));
  }
  json::Json body = {{"dropped_events", 0}, {"events", json::Json::array()}};
  for (const auto& id : ids) body["events"].push_back({{"event_id", id}});
  const auto size_before = sql("PRAGMA page_count");
  ASSERT_TRUE(queue.acknowledge(body, ids));
  EXPECT_EQ(sql("SELECT count(*) FROM events"), 0);
  EXPECT_LT(sql("PRAGMA page_count"), size_before / 10);
  EXPECT_EQ(sql("PRAGMA freelist_count"), 0);
}

TEST(QueueIds, UuidForms) {
  EXPECT_TRUE(is_uuid("6f1c2d4e-0000-4000-8000-123456789abc"));
  EXPECT_TRUE(is_uuid("6F1C2D4E000040008000123456789ABC"));
  EXPECT_FALSE(is_uuid("6f1c2d4e-0000-4000-8000-123456789ab"));
  EXPECT_FALSE(is_uuid("../../../../etc/passwd-0000-0000000"));
  EXPECT_FALSE(is_uuid(""));
}

}  // namespace
}  // namespace framewell::cloud_logs
