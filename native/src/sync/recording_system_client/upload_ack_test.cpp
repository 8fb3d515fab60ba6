/*
 * Runs tables of server replies through two readers of upload acknowledgements and compares the
 * result with what each row expects. parse_telemetry_upload_ack gets an already parsed JSON value
 * and passes over many odd elements, while parse_ack gets the raw text and turns down the whole
 * reply for one bad element. The tables therefore pin down which oddities are skipped, which fail,
 * and which reason wins when an id is rejected twice.
 */
#include "sync/recording_system_client/upload_ack.h"

#include <gtest/gtest.h>

namespace framewell::sync::recording_system_client {
namespace {

using telemetry::TelemetryUploadAck;

TEST(TelemetryUploadAck, ReadsAcceptedAndRejectedIds) {
  struct Case {
    const char* name;
    const char* reply;
    std::unordered_set<std::string> accepted;
    std::unordered_map<std::string, std::string> rejected;
  };
  // Within "rejected" the later element wins, so an object followed by the bare string "x" loses
  // its reason "bad" and ends as "rejected". The other rejected lists only fill gaps: "x" keeps
  // "bad" there, and the new " y " is trimmed and gets the default.
  const Case cases[] = {
      {"empty object", "{}", {}, {}},
      {"array as the whole reply", R"([{"accepted_ids":["a"]}])", {}, {}},
      {"string as the whole reply", R"("accepted_ids")", {}, {}},
      {"accepted from all four keys, trimmed, blanks and non-strings passed over",
       R"({"accepted_ids":[" a ","", "  ", 5, {}],"accepted_system_config_snapshot_ids":["s"],)"
       R"("accepted_snapshot_ids":["t"],"accepted_event_ids":["e"]})",
       {"a", "s", "t", "e"},
       {}},
      {"object then plain string: plain string wins",
       R"({"rejected":[{"client_id":"x","error":"bad"},"x"]})",
       {},
       {{"x", "rejected"}}},
      {"plain string then object: object wins",
       R"({"rejected":["x",{"client_id":"x","error":"bad"}]})",
       {},
       {{"x", "bad"}}},
      {"rejected ids never overwrite a reason",
       R"({"rejected":[{"client_id":"x","error":"bad"}],"rejected_ids":["x"," y "]})",
       {},
       {{"x", "bad"}, {"y", "rejected"}}},
      {"id and message as fallbacks",
       R"({"rejected":[{"id":" x ","message":" why "}]})",
       {},
       {{"x", "why"}}},
      {"blank error gives the default reason even with a message",
       R"({"rejected":[{"id":"x","error":"  ","message":"good text"}]})",
       {},
       {{"x", "rejected"}}},
      {"non-string error gives the default reason",
       R"({"rejected":[{"id":"x","error":5,"message":"good text"}]})",
       {},
       {{"x", "rejected"}}},
      {"non-string client_id skips the element even with an id",
       R"({"rejected":[{"client_id":5,"id":"x"},{"id":""},7,null]})",
       {},
       {}},
      {"same id accepted and rejected",
       R"({"accepted_ids":["x"],"rejected_event_ids":["x"]})",
       {"x"},
       {{"x", "rejected"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The parse result is dereferenced unchecked, so each reply in the table must be valid JSON.
    auto ack = parse_telemetry_upload_ack(*json::parse(c.reply));
    ASSERT_TRUE(ack.has_value()) << ack.error();
    EXPECT_EQ(ack->accepted, c.accepted);
    EXPECT_EQ(ack->rejected, c.rejected);
  }
}

TEST(TelemetryUploadAck, FieldsThatAreNotArraysFail) {
  struct Case {
    const char* reply;
    const char* key;
  };
  // A present key must hold an array, and null does not count as absent. In the fourth row the
  // valid accepted id "ok" does not save the reply: one bad field fails it whole.
  const Case cases[] = {
      {R"({"accepted_ids":null})", "accepted_ids"},
      {R"({"accepted_event_ids":"x"})", "accepted_event_ids"},
      {R"({"rejected":{}})", "rejected"},
      {R"({"accepted_ids":["ok"],"rejected":[],"rejected_event_ids":{"x":1}})",
       "rejected_event_ids"},
      {R"({"rejected_system_config_snapshot_ids":5})", "rejected_system_config_snapshot_ids"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto ack = parse_telemetry_upload_ack(*json::parse(c.reply));
    ASSERT_FALSE(ack.has_value());
    EXPECT_EQ(ack.error(), fmt::format("Telemetry response field {} must be an array", c.key));
  }
}

TEST(LogAck, ReadsAcceptedIds) {
  struct Case {
    const char* body;
    bool readable;
    std::vector<std::string> ids;
  };
  // A repeated key matters only when it is accepted_ids; the repeated "other" is harmless. A reply
  // may also be an array whose first element is the id list, so [["a"]] reads as "a" but [] has no
  // list to read. The number in ["a",1] makes the reply unreadable instead of being passed over.
  const Case cases[] = {
      {R"({"accepted_ids":[]})", true, {}},
      {R"({"accepted_ids":["a","b"],"other":1,"other":2})", true, {"a", "b"}},
      {R"([["a"]])", true, {"a"}},
      {R"({})", false, {}},
      {R"({"accepted_ids":["a"],"accepted_ids":["b"]})", false, {}},
      {R"({"accepted_ids":"a"})", false, {}},
      {R"({"accepted_ids":["a",1]})", false, {}},
      {R"({"accepted_ids":null})", false, {}},
      {R"([])", false, {}},
      {R"("a")", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto ack = parse_ack(c.body);
    ASSERT_EQ(ack.has_value(), c.readable);
    // Unreadable rows end here, since there is no value to take ids from.
    if (ack) {
      EXPECT_EQ(ack->accepted_ids, c.ids);
    }
  }
}

}  // namespace
}  // namespace framewell::sync::recording_system_client
