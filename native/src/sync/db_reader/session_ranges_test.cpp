#include "sync/db_reader/session_ranges.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/time/clock.h"
#include "support/capture_db.h"
#include "support/captured_logs.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"
#include "sync/db_reader/access.h"
#include "sync/db_reader/pending.h"

namespace framewell::sync::db_reader {
namespace {

using namespace std::chrono_literals;
using support::CaptureDb;
using Sessions = std::vector<std::optional<std::string>>;

// The session of every frame as the single statement over every input event gives it;
// "not text" where that session id is one no frame row can carry.
Sessions sessions_of_the_aggregate(const sqlite::Connection& connection) {
  auto statement = connection.prepare(
      "WITH session_ranges AS ( SELECT session_id, MIN(julianday(timestamp)) AS start_jd, "
      "MAX(julianday(timestamp)) AS end_jd FROM ui_events WHERE session_id IS NOT NULL AND "
      "TRIM(session_id) <> '' AND timestamp IS NOT NULL AND TRIM(timestamp) <> '' GROUP BY "
      "session_id ) SELECT (SELECT sr.session_id FROM session_ranges sr WHERE "
      "julianday(f.timestamp) BETWEEN sr.start_jd AND sr.end_jd ORDER BY sr.start_jd DESC LIMIT "
      "1) FROM frames f ORDER BY f.id");
  EXPECT_TRUE(statement.has_value()) << statement.error();
  Sessions sessions;
  while (statement->step().value_or(false))
    sessions.push_back(statement->read_optional_text(0).value_or("not text"));
  return sessions;
}

struct Answers {
  // What the kept ranges answer; nothing when they leave the read to the aggregate.
  std::optional<Sessions> kept;
  Sessions aggregate;
};

// One read of every frame's session, through the kept ranges and through the aggregate,
// in one transaction as the pending read does it.
Answers read_sessions(session_ranges::Ranges& ranges) {
  auto connection = open_db();
  EXPECT_TRUE(connection.has_value()) << connection.error();
  session_ranges::Read read(ranges);
  EXPECT_TRUE(connection->execute_batch("BEGIN").has_value());
  std::vector<std::optional<double>> days;
  auto frames = connection->prepare("SELECT julianday(timestamp) FROM frames ORDER BY id");
  EXPECT_TRUE(frames.has_value());
  while (frames->step().value_or(false)) days.push_back(frames->read_optional_f64(0).value());
  Answers answers{read.sessions_at(*connection, days), sessions_of_the_aggregate(*connection)};
  EXPECT_TRUE(connection->execute_batch("COMMIT").has_value());
  return answers;
}

// After a change: the kept ranges answer as the aggregate does, or, where the answer is a
// session id no frame row can carry, leave the read to the aggregate; and the pending read
// gives every frame that session, or fails as the plain statement does.
void expect_as_the_aggregate(session_ranges::Ranges& ranges, bool kept_answers) {
  const Answers answers = read_sessions(ranges);
  auto batch = fetch_all_pending({}, PENDING_BATCH_ROW_LIMIT, ranges);
  if (!kept_answers) {
    EXPECT_FALSE(answers.kept.has_value());
    EXPECT_NE(std::find(answers.aggregate.begin(), answers.aggregate.end(), "not text"),
              answers.aggregate.end());
    ASSERT_FALSE(batch.has_value());
    EXPECT_TRUE(batch.error().starts_with("Failed to read frame row: ")) << batch.error();
    return;
  }
  ASSERT_TRUE(answers.kept.has_value()) << "the kept ranges left the read to the aggregate";
  EXPECT_EQ(*answers.kept, answers.aggregate);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  Sessions rows;
  for (const types::LocalFrame& frame : batch->frames) rows.push_back(frame.session_id);
  EXPECT_EQ(rows, answers.aggregate);
}

class SessionRangesTest : public support::TempHomeTest {
 protected:
  // A fresh start: ranges of the test's own, measured by the test's clock.
  void forget() { ranges_.emplace(clock_); }
  Answers read_sessions() { return db_reader::read_sessions(*ranges_); }
  void expect_as_the_aggregate(bool kept_answers = true) {
    db_reader::expect_as_the_aggregate(*ranges_, kept_answers);
  }

  // One text per minute, so that times meet exactly.
  const std::string& at(int minutes_ago) {
    return stamps_
        .try_emplace(minutes_ago, support::timestamp_ago(std::chrono::minutes(minutes_ago)))
        .first->second;
  }
  std::int64_t event(CaptureDb& db, int minutes_ago, std::string session,
                     std::optional<std::int64_t> id = std::nullopt) {
    return db.add_ui_event({.id = id, .timestamp = at(minutes_ago), .session_id = session});
  }
  // Frames every 5 minutes from 100 minutes ago.
  void add_frames(CaptureDb& db) {
    for (int minutes = 100; minutes >= 0; minutes -= 5) db.add_frame({.timestamp = at(minutes)});
  }

  base::FakeClock clock_;
  std::optional<session_ranges::Ranges> ranges_{std::in_place, clock_};
  std::map<int, std::string> stamps_;
};

// One long-lived kept state against the aggregate after every change, and the kept ranges
// must answer themselves wherever the answer is a text session id.
TEST_F(SessionRangesTest, KeptRangesAnswerAsTheAggregateAfterEveryChange) {
  CaptureDb db = CaptureDb::create(home());
  add_frames(db);
  std::int64_t a_first = 0;
  std::int64_t newest = 0;
  const struct Step {
    const char* name;
    std::function<void()> change;
    bool kept_answers = true;
  } steps[] = {
      {"no events yet", [] {}},
      {"overlapping sessions, two starting together (the first id in byte order answers)",
       [&] {
         a_first = event(db, 95, "a");
         event(db, 50, "a");
         event(db, 30, "a");
         event(db, 70, "b");
         event(db, 50, "b");
         event(db, 70, "B");
         event(db, 45, "B");
         event(db, 90, "  ");
         db.add_ui_event({.timestamp = "not a time", .session_id = "c"});
       }},
      {"events appended: a range grows and a session starts",
       [&] {
         event(db, 15, "a");
         event(db, 25, "d");
         newest = event(db, 5, "d");
       }},
      {"the cleanup deletes a range's first event",
       [&] { db.exec(fmt::format("DELETE FROM ui_events WHERE id = {}", a_first)); }},
      {"an event inside a range goes",
       [&] {
         db.exec(fmt::format("DELETE FROM ui_events WHERE session_id = 'a' AND timestamp = '{}'",
                             at(30)));
       }},
      {"every event of a session goes",
       [&] { db.exec("DELETE FROM ui_events WHERE session_id = 'B'"); }},
      {"the newest event goes and its id is handed out again",
       [&] {
         db.exec(fmt::format("DELETE FROM ui_events WHERE id = {}", newest));
         event(db, 24, "e", newest);
         event(db, 2, "e");
       }},
      {"nothing changed", [] {}},
      {"a session id that is a blob, whose range answers for no frame",
       [&] {
         db.exec(fmt::format(
             "INSERT INTO ui_events (timestamp, session_id) VALUES ('{}', CAST('zz' AS BLOB)), "
             "('{}', CAST('zz' AS BLOB))",
             at(99), at(97)));
       }},
      {"the blob session's range grows over frames where it started last",
       [&] {
         db.exec(fmt::format(
             "INSERT INTO ui_events (timestamp, session_id) VALUES ('{}', CAST('zz' AS BLOB))",
             at(1)));
       },
       false},
      {"text that is not UTF-8 where the blob's range ended, which the plain read reports too",
       [&] {
         db.exec(fmt::format(
             "INSERT INTO ui_events (timestamp, session_id) VALUES ('{}', CAST(X'FF61' AS TEXT)), "
             "('{}', CAST(X'FF61' AS TEXT))",
             at(98), at(0)));
       },
       false},
      {"those events go: the kept ranges answer again",
       [&] {
         db.exec(
             "DELETE FROM ui_events WHERE typeof(session_id) = 'blob' OR session_id = "
             "CAST(X'FF61' AS TEXT)");
       }},
      {"the database is replaced: the same ids, other sessions",
       [&] {
         db = CaptureDb::create(home());
         add_frames(db);
         event(db, 80, "x");
         event(db, 60, "x");
         event(db, 65, "y");
         event(db, 20, "y");
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    expect_as_the_aggregate(step.kept_answers);
  }
}

// A column without a declared type keeps numbers as numbers: 10^15 and 1e15 are one
// session to SQLite, and a frame whose session is a number fails the plain read, as it must here.
TEST_F(SessionRangesTest, SessionIdsThatAreNumbersGroupAsSqliteGroupsThem) {
  CaptureDb db = CaptureDb::create(home(), support::CaptureSchema::current()
                                               .without_column("ui_events", "session_id")
                                               .with_column("ui_events", "session_id", ""));
  add_frames(db);
  event(db, 50, "a");
  event(db, 40, "a");
  const struct Step {
    const char* name;
    std::string change;
    bool kept_answers;
  } steps[] = {
      // Each event alone covers no frame; together they cover frames from 60 to 25 minutes
      // ago where session a does not.
      {"10^15 and 1e15 are one session",
       fmt::format("INSERT INTO ui_events (timestamp, session_id) VALUES ('{}', 1000000000000000), "
                   "('{}', 1e15), ('{}', 'z')",
                   at(64), at(21), at(99)),
       false},
      {"its end event goes: summed up again from its other events, it still covers a frame",
       fmt::format("INSERT INTO ui_events (timestamp, session_id) VALUES ('{}', 1000000000000000); "
                   "DELETE FROM ui_events WHERE timestamp = '{}'",
                   at(58), at(21)),
       false},
      {"its events go", "DELETE FROM ui_events WHERE typeof(session_id) <> 'text'", true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    db.exec(step.change);
    expect_as_the_aggregate(step.kept_answers);
  }
}

// An older copy of the file written back over it keeps the file's identity. Events the
// cleanup had deleted come back; what notices them depends on how the copy came back.
TEST_F(SessionRangesTest, AnOlderCopyPutBackInPlaceIsSummedUpAgain) {
  struct Case {
    const char* name;
    const char* deleted;  // what the cleanup deleted after the copy was taken
    bool old_modification_time;
    std::chrono::minutes wait;
  } const cases[] = {
      {"the oldest events had gone", "id <= 2", false, 0min},
      {"events in the middle had gone, copied back with their time (cp -p)", "id IN (3, 4)", true,
       0min},
      {"events in the middle had gone, copied back with a new time: noticed by the recount",
       "id IN (3, 4)", false, session_ranges::RECOUNT_AFTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    CaptureDb db = CaptureDb::create(home());
    add_frames(db);
    event(db, 95, "a");  // 1
    event(db, 90, "a");  // 2
    event(db, 60, "b");  // 3
    event(db, 55, "b");  // 4
    event(db, 50, "b");  // 5
    event(db, 40, "a");  // 6
    event(db, 10, "c");  // 7
    db.close();
    const std::filesystem::path copy = home() / "copy.sqlite";
    std::filesystem::copy_file(db.path(), copy, std::filesystem::copy_options::overwrite_existing);
    const std::string fingerprint = local_db_fingerprint().value();
    expect_as_the_aggregate();

    db.exec(fmt::format("DELETE FROM ui_events WHERE {}", c.deleted));
    db.close();
    expect_as_the_aggregate();
    const auto modified = std::filesystem::last_write_time(db.path());

    std::filesystem::copy_file(copy, db.path(), std::filesystem::copy_options::overwrite_existing);
    if (c.old_modification_time) std::filesystem::last_write_time(db.path(), modified - 1h);
    ASSERT_EQ(local_db_fingerprint().value(), fingerprint) << "the copy must keep the identity";
    clock_.advance(c.wait);
    expect_as_the_aggregate();
  }
}

// A connection whose file the path no longer names cannot tell which file its ranges
// belong to: its reads go to the full statement, and the log says why, once.
TEST_F(SessionRangesTest, AReadThatCannotTellItsFileFallsBackAndSaysWhyOnce) {
  forget();
  CaptureDb db = CaptureDb::create(home());
  add_frames(db);
  event(db, 95, "a");
  event(db, 10, "a");
  db.close();
  expect_as_the_aggregate();  // the kept ranges answer, and log nothing

  support::CapturedLogs logs;
  auto connection = open_db();
  ASSERT_TRUE(connection.has_value()) << connection.error();
  const std::filesystem::path copy = home() / "copy.sqlite";
  std::filesystem::copy_file(db.path(), copy);
  std::filesystem::rename(copy, db.path());
  const std::vector<std::optional<double>> days{2460000.5};
  for (int read = 0; read < 2; ++read) {
    session_ranges::Read kept_ranges(*ranges_);
    EXPECT_FALSE(kept_ranges.sessions_at(*connection, days).has_value());
  }
  std::vector<support::CapturedRecord> said;
  for (const auto& record : logs.records())
    if (record.target == "framewell_poc_lib::sync::db_reader") said.push_back(record);
  ASSERT_EQ(said.size(), 1u) << logs.all_text();
  EXPECT_EQ(said[0].level, observability::Level::Warn);
  EXPECT_EQ(said[0].message,
            "Frame sessions are read with the full statement: the capture database file cannot "
            "be told for certain: the file has moved away from its path since it was opened");
}

// Nothing short of reading every event notices an event changed in place; the kept ranges
// are summed up again once they are RECOUNT_AFTER old, so a wrong answer ends there.
TEST_F(SessionRangesTest, EventsChangedInPlaceAreRightAgainWithinTheRecountTime) {
  struct Case {
    const char* name;
    const char* change;
  } const cases[] = {
      {"the session of an event inside a range",
       "UPDATE ui_events SET session_id = 'b' WHERE id = 2"},
      {"the time of an event inside a range", "UPDATE ui_events SET timestamp = '{}' WHERE id = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forget();
    CaptureDb db = CaptureDb::create(home());
    add_frames(db);
    event(db, 60, "a");
    event(db, 30, "a");
    event(db, 10, "a");
    expect_as_the_aggregate();

    db.exec(fmt::format(fmt::runtime(c.change), at(90)));
    clock_.advance(session_ranges::RECOUNT_AFTER - 1s);
    const Answers before = read_sessions();
    ASSERT_TRUE(before.kept.has_value());
    clock_.advance(1s);
    expect_as_the_aggregate();
  }
}

// A file put at the path between the connection's open and its read must not have the
// ranges of the file the connection reads stored under its name.
TEST_F(SessionRangesTest, RangesBelongToTheFileTheConnectionReads) {
  CaptureDb db = CaptureDb::create(home());
  add_frames(db);
  event(db, 60, "a");
  event(db, 40, "b");
  event(db, 30, "b");
  event(db, 10, "a");
  db.close();
  // The other file differs only in events no end check looks at.
  const std::filesystem::path other = home() / "other.sqlite";
  std::filesystem::copy_file(db.path(), other);
  {
    auto writer = sqlite::Connection::open(other, SQLITE_OPEN_READWRITE, 5000).value();
    ASSERT_TRUE(writer.execute_batch("UPDATE ui_events SET session_id = 'c' WHERE id IN (2, 3)"));
  }

  auto first = open_db().value();
  std::filesystem::rename(other, db.path());
  {
    session_ranges::Read read(*ranges_);
    ASSERT_TRUE(first.execute_batch("BEGIN"));
    std::vector<std::optional<double>> days;
    auto frames = first.prepare("SELECT julianday(timestamp) FROM frames ORDER BY id").value();
    while (frames.step().value_or(false)) days.push_back(frames.read_optional_f64(0).value());
    const auto kept = read.sessions_at(first, days);
    const Sessions aggregate = sessions_of_the_aggregate(first);
    if (kept) {
      EXPECT_EQ(*kept, aggregate);
    }
    ASSERT_TRUE(first.execute_batch("COMMIT"));
  }
  expect_as_the_aggregate();
}

}  // namespace
}  // namespace framewell::sync::db_reader
