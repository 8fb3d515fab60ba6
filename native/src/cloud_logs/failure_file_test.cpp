/*
 * Checks the JSON form of a failure record and the file steps that make it durable. The JSON tests
 * work on text alone: one round trip, then a table of inputs that must or must not parse. The file
 * tests share a fixture with a temporary home and look at refusals: a pending name already taken,
 * a missing folder, and paths that are not regular files.
 */
#include "cloud_logs/failure_file.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files/fs.h"
#include "support/odd_files.h"
#include "support/temp_home.h"

namespace framewell::cloud_logs {
namespace {

TEST(PendingFailureJson, WritesScopeThenEventAndReadsItBack) {
  // The unset session id must appear as an explicit null and read back as unset, or the scope
  // comparison below fails.
  PendingFailure failure{Scope{"u", "https://w.example", std::nullopt, "op"},
                         json::Json{{"event_id", "e"}, {"level", "WARN"}}};
  std::string text = to_json_text(failure);
  EXPECT_EQ(text, R"({"scope":{"user_id":"u","endpoint":"https://w.example",)"
                  R"("recording_session_id":null,"operation_id":"op"},)"
                  R"("event":{"event_id":"e","level":"WARN"}})");
  auto read = parse_pending_failure(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->scope, failure.scope);
  EXPECT_EQ(read->event, failure.event);
}

TEST(PendingFailureJson, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool readable;
  };
  // An endpoint alone makes a scope readable, while the event is taken as it is, so even 5 or null
  // passes.
  const Case cases[] = {
      {"keys in any order, others ignored", R"({"event":5,"x":1,"scope":{"endpoint":""}})", true},
      {"any event value", R"({"scope":{"endpoint":""},"event":null})", true},
      {"no scope", R"({"event":{}})", false},
      {"no event", R"({"scope":{"endpoint":""}})", false},
      {"an unreadable scope", R"({"scope":{"user_id":"u"},"event":{}})", false},
      {"a key twice", R"({"scope":{"endpoint":""},"event":{},"event":{}})", false},
      {"cut short", R"({"scope":{"endpoint":""},"ev)", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pending_failure(c.text).has_value(), c.readable);
  }
}

class PersistFailure : public support::TempHomeTest {};

TEST_F(PersistFailure, AnExistingFileIsNeverOverwritten) {
  auto dir = home() / "f";
  std::filesystem::create_directories(dir);
  json::Json event{{"event_id", "11111111-1111-4111-8111-111111111111"}};
  ASSERT_TRUE(persist_failure(dir, Scope{}, event));
  // Moving the finished file back occupies the ".pending" name, which is the one created
  // exclusively. With only the ".json" there, the second call would create a new pending file and
  // its rename would replace the first.
  std::filesystem::rename(dir / "11111111-1111-4111-8111-111111111111.json",
                          dir / "11111111-1111-4111-8111-111111111111.pending");
  EXPECT_FALSE(persist_failure(dir, Scope{}, event));
  // The folder is not created on demand, so opening the pending file fails.
  EXPECT_FALSE(persist_failure(home() / "missing", Scope{}, event));
}

// The start-up syncs a ".pending" file by name after reading it: whatever took its place
// meanwhile must not hold the start either, nor be synced through a link.
TEST_F(PersistFailure, SyncingRefusesAnythingButTheFileItself) {
  auto odd = support::odd_files();
  // The link's target is an ordinary file that would sync, so only refusing the link itself gives
  // the expected failure.
  odd.push_back({"link to a file", [&](const std::filesystem::path& path) {
                   ASSERT_TRUE(fs::write_owner_only(home() / "elsewhere", "x"));
                   std::filesystem::create_symlink(home() / "elsewhere", path);
                 }});
  int made = 0;
  for (const auto& kind : odd) {
    SCOPED_TRACE(kind.name);
    const auto path = home() / ("odd-" + std::to_string(++made) + ".pending");
    kind.make(path);
    support::FifoWatch watch({path});
    EXPECT_FALSE(sync_file(path));
    EXPECT_EQ(watch.releases(), 0) << "the sync waited on a FIFO";
  }
  // The counterpart: a regular file with the same extension syncs, so the refusals above come from
  // the kind of file, not its name.
  ASSERT_TRUE(fs::write_owner_only(home() / "real.pending", "x"));
  EXPECT_TRUE(sync_file(home() / "real.pending"));
}

}  // namespace
}  // namespace framewell::cloud_logs
