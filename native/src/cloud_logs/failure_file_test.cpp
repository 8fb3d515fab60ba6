#include "cloud_logs/failure_file.h"

#include <optional>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace framewell::cloud_logs {
namespace {

TEST(PendingFailureJson, WritesScopeThenEventAndReadsItBack) {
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
  std::filesystem::rename(dir / "11111111-1111-4111-8111-111111111111.json",
                          dir / "11111111-1111-4111-8111-111111111111.pending");
  EXPECT_FALSE(persist_failure(dir, Scope{}, event));
  EXPECT_FALSE(persist_failure(home() / "missing", Scope{}, event));
}

}  // namespace
}  // namespace framewell::cloud_logs
