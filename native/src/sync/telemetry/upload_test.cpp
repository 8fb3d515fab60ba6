#include "sync/telemetry/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/files/state_file.h"
#include "base/text/json_byte_order_mark.h"
#include "support/fake_workspace_server.h"
#include "support/temp_home.h"

namespace framewell::sync::telemetry {
namespace {

using test_support::ScriptedReply;

constexpr const char* kTelemetry = "/api/framewell/telemetry";
constexpr const char* kUser = "user-1";

// One flush as the engine runs it: the payload, the upload, the answer applied, the queue
// saved and read back (what the search learned must survive the file).
void flush(const recording_system_client::WorkspaceSync& client, const std::string& url) {
  TelemetryQueue queue = TelemetryQueue::load();
  const TelemetryUploadPayload payload = queue.build_upload_payload(kUser, url);
  if (payload.empty()) return;
  const TelemetryUploadOutcome outcome =
      upload_telemetry(client, payload, "token-1", queue.refusal_search);
  queue.apply_upload_ack(outcome.ack);
  queue.count_suspicions(outcome.suspected, outcome.refused_alone_uncounted);
  queue.count_refusals_alone(outcome.refused_alone);
  queue.refusal_search = outcome.search;
  ASSERT_TRUE(queue.save().has_value());
}

// Bad and good items keep arriving, in a shuffled order before each flush, at a server that
// refuses (400) every request holding a bad item, and besides refuses `random_percent` of
// all requests whatever they hold. Checked at every flush: the requests it sent, that every
// good item queued `good_within` flushes ago or earlier was taken, that none was dropped,
// and that the queue stays far from its bound.
struct ArrivalCase {
  const char* name;
  int bad_per_flush;
  int good_per_flush;
  int random_percent;
  int good_within;       // flushes a good item waits at most, the one it came before included
  int bad_left_at_most;  // bad items still queued after any flush
};

// Test names show the row's name, not the bytes of the row.
void PrintTo(const ArrivalCase& row, std::ostream* out) {
  *out << row.name;
}

// One test per row: each runs thousands of requests, and on a loaded machine the whole
// table would outlast one test's time limit.
class TelemetryUploadArrivals : public testing::TestWithParam<ArrivalCase> {};

const ArrivalCase kArrivals[] = {
    {"Rate1to1", 4, 4, 0, 1, 4 * (MAX_REFUSALS_ALONE + 1)},
    {"Rate1to4", 1, 4, 0, 1, 1 * (MAX_REFUSALS_ALONE + 1)},
    {"Rate4to1", 4, 1, 0, 1, 4 * (MAX_REFUSALS_ALONE + 1)},
    {"Rate5to5", 5, 5, 0, 1, 5 * (MAX_REFUSALS_ALONE + 1)},
    {"GoodOnly30PercentRefusedAtRandom", 0, 5, 30, 3, 0},
    {"GoodOnly60PercentRefusedAtRandom", 0, 5, 60, 6, 0},
    {"Rate1to1With30PercentRefusedAtRandom", 2, 2, 30, 10, 200},
    {"Rate1to4With60PercentRefusedAtRandom", 1, 4, 60, 20, 200},
};

INSTANTIATE_TEST_SUITE_P(Rows, TelemetryUploadArrivals, testing::ValuesIn(kArrivals),
                         [](const testing::TestParamInfo<ArrivalCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(TelemetryUploadArrivals, GoodItemsGoWithinTheBoundWhateverBadOnesAndRandomRefusalsDo) {
  constexpr int kFlushes = 60;
  const ArrivalCase& c = GetParam();
  support::TempHome home;
  test_support::FakeWorkspaceServer server;
  const std::string url = server.base_url();
  const auto client = recording_system_client::WorkspaceSync::create(url, "api-key");
  ASSERT_TRUE(client.has_value());

  std::mutex answers;
  std::set<std::string> bad;
  std::map<std::string, int> taken;  // good items: the flush they were taken in
  std::size_t requests = 0;
  int flush_number = 0;
  std::mt19937 refusals(20261218);
  server.set_responder(kTelemetry, [&](const test_support::RecordedRequest& request) {
    const json::Json body = json::Json::parse(request.body);
    std::lock_guard lock(answers);
    ++requests;
    json::Json accepted = json::Json::array();
    for (const auto& item : body["events"]) {
      if (bad.contains(item["client_id"].get<std::string>()))
        return ScriptedReply::json(400, R"({"error":"invalid telemetry item"})");
      accepted.push_back(item["client_id"]);
    }
    if (static_cast<int>(refusals() % 100) < c.random_percent)
      return ScriptedReply::json(400, R"({"error":"try again"})");
    for (const auto& id : accepted) taken.emplace(id.get<std::string>(), flush_number);
    return ScriptedReply::json(200, json::Json{{"accepted_ids", accepted}}.dump());
  });

  std::map<std::string, int> good;  // the flush each good item came before
  std::mt19937 order(7);
  int n = 0;
  int longest_wait = 0;
  for (flush_number = 1; flush_number <= kFlushes; ++flush_number) {
    std::vector<char> arrivals(static_cast<std::size_t>(c.bad_per_flush), 1);
    arrivals.resize(arrivals.size() + static_cast<std::size_t>(c.good_per_flush), 0);
    for (std::size_t i = arrivals.size(); i > 1; --i)
      std::swap(arrivals[i - 1], arrivals[order() % i]);
    {
      TelemetryQueue queue = TelemetryQueue::load();
      for (const char is_bad : arrivals) {
        const std::string id =
            queue.enqueue_event(kUser, url, "machine-1", time::system_now(), "x", n++);
        std::lock_guard lock(answers);
        if (is_bad) {
          bad.insert(id);
        } else {
          good[id] = flush_number;
        }
      }
      ASSERT_TRUE(queue.save().has_value());
    }
    const std::size_t before = requests;
    flush(*client, url);
    std::lock_guard lock(answers);
    EXPECT_LE(requests - before, MAX_REQUESTS_PER_UPLOAD) << "flush " << flush_number;

    const TelemetryQueue saved = TelemetryQueue::load();
    std::set<std::string> queued;
    for (const auto& event : saved.events) queued.insert(event.client_id);
    std::size_t bad_left = 0;
    for (const auto& id : bad) bad_left += queued.contains(id) ? 1 : 0;
    EXPECT_LE(bad_left, static_cast<std::size_t>(c.bad_left_at_most)) << "flush " << flush_number;
    EXPECT_LT(saved.events.size(), MAX_QUEUED_EVENTS / 2) << "flush " << flush_number;
    for (const auto& [id, came] : good) {
      const auto it = taken.find(id);
      if (it != taken.end()) {
        longest_wait = std::max(longest_wait, it->second - came + 1);
        continue;
      }
      EXPECT_TRUE(queued.contains(id)) << "a good item was dropped at flush " << flush_number;
      EXPECT_LT(flush_number - came + 1, c.good_within)
          << "a good item queued before flush " << came << " still waits after flush "
          << flush_number;
    }
  }
  EXPECT_LE(longest_wait, c.good_within);
}

// A queue file some tool saved with a byte-order mark reads like any other, and what it
// holds is sent as it was written.
TEST(TelemetryUploadTest, AQueueFileOpeningWithAByteOrderMarkLoadsAndItsReportsAreSent) {
  support::TempHome home;
  test_support::FakeWorkspaceServer server;
  const std::string url = server.base_url();
  const std::string payload = R"({"big": 18446744073709551616, "e": 1E1})";
  const std::string file = std::string(json::BYTE_ORDER_MARK) +
                           R"({"schema_version":1,"events":[{"client_id":"c-1","user_id":")" +
                           kUser + R"(","workspace_url":")" + url +
                           R"(","machine_id":"m","occurred_at":"t","event_type":"e","payload":)" +
                           payload + R"(,"future":1E1}],"future_top":[1E1]})";
  const auto path = telemetry_queue_path();
  ASSERT_TRUE(path.has_value());
  std::filesystem::create_directories(path->parent_path());
  std::ofstream(*path, std::ios::binary) << file;

  server.enqueue_reply(kTelemetry, ScriptedReply::json(200, R"({"accepted_ids":["c-1"]})"));
  testing::internal::CaptureStderr();
  flush(*recording_system_client::WorkspaceSync::create(url, "api-key"), url);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto posts = server.requests_to(kTelemetry);
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_NE(posts[0].body.find(R"("payload":)" + payload + "}"), std::string::npos)
      << posts[0].body;
  EXPECT_TRUE(fs::kept_aside(*path).empty());
  const TelemetryQueue saved = TelemetryQueue::load();
  EXPECT_TRUE(saved.events.empty());
  ASSERT_EQ(saved.unknown_members.size(), 1U);
  EXPECT_EQ(saved.unknown_members[0].value_text, "[1E1]");
}

}  // namespace
}  // namespace framewell::sync::telemetry
