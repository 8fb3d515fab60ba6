/*
 * Tests the ingest call from the serialized bytes to the parsed confirmation. The fixture runs a
 * real client against a local fake server: a test queues a scripted reply for the sync path, calls
 * `sync_batch`, then inspects the result, the request the server recorded and the captured log
 * lines. The reader has separate table-driven tests that need no server. The dispatcher is shared
 * by the whole process, so the fixture installs it before each test and removes it afterwards.
 */
#include "sync/recording_system_client/ingest.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <list>
#include <mutex>

#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "support/fake_workspace_server.h"
#include "support/scoped_env.h"

namespace framewell::sync::recording_system_client {
namespace {

using namespace std::chrono_literals;
using test_support::FakeWorkspaceServer;
using test_support::ScriptedReply;

constexpr const char* kSyncPath = "/api/framewell/sync";
constexpr const char* kToken = "access-token-0123456789";

// Keeps every record, whatever its level.
class CapturingDispatcher : public observability::Dispatcher {
 public:
  // Accepts every level because the start and response lines under test are debug records.
  bool enabled(observability::Level, std::string_view) const override { return true; }
  void log(const observability::Record& record) override {
    // Guards the list so that a record can arrive from another thread while a test reads the
    // lines.
    std::lock_guard lock(mutex_);
    // The level comes first, then the target, then the message; the lost-reply test searches for
    // exactly this layout, beginning with WARN.
    lines_.push_back(fmt::format("{} {} {}", observability::level_name(record.level), record.target,
                                 record.message));
  }
  // Returns a copy taken under the lock, so the caller can walk it while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class IngestTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so the tests can dereference the
  // client without checking it.
  void SetUp() override {
    observability::set_dispatcher(capture);
    auto made = WorkspaceSync::create(server.base_url(), "api-key-0123456789");
    ASSERT_TRUE(made.has_value()) << made.error();
    client.emplace(std::move(*made));
  }
  // Detaches the capture so that records logged after this test no longer reach it.
  void TearDown() override { observability::set_dispatcher(nullptr); }

  // Joins the lines into one text, so a test can search for a fragment without knowing which
  // record holds it.
  std::string logged() const {
    std::string all;
    for (const auto& line : capture->lines()) all += line + "\n";
    return all;
  }

  types::SupabaseDevice device{"user-1", "MacBook", "machine-1", "macOS", "14.5"};
  std::shared_ptr<CapturingDispatcher> capture = std::make_shared<CapturingDispatcher>();
  // Declared before the client, so it is destroyed after it: members go in reverse order, and the
  // client never outlives its server.
  FakeWorkspaceServer server;
  std::optional<WorkspaceSync> client;
};

// The seven collections in the order the serializer writes them, without the comma that separates
// them from the device block.
const char* const kEmptyCollections =
    R"("frames":[],"ocr_results":[],"transcriptions":[],"video_chunk_metadata":[],)"
    R"("frame_useful_text":[],"speakers":[],"meetings":[])";

TEST_F(IngestTest, DeviceOnlyBodyHasEveryCollectionAndNoTables) {
  SyncBatchPayload payload(device);
  auto body = serialize_sync_batch(payload);
  ASSERT_TRUE(body.has_value());
  // Compares the whole text, which fixes the key order and the absence of blanks as well as the
  // values.
  EXPECT_EQ(*body,
            std::string(R"({"device":{"user_id":"user-1","device_name":"MacBook",)"
                        R"("machine_id":"machine-1","os_name":"macOS","os_version":"14.5"},)") +
                kEmptyCollections + "}");
  // The device block is no row, so a batch with nothing else counts zero.
  EXPECT_EQ(sync_batch_row_count(payload), 0u);
}

TEST_F(IngestTest, TablesAreWrittenLastWhenGiven) {
  MirrorTableRows empty;
  SyncBatchPayload payload(device);
  payload.tables = &empty;
  auto body = serialize_sync_batch(payload);
  ASSERT_TRUE(body.has_value());
  // An empty map still writes the key, and writes it last; only a null pointer leaves it out.
  EXPECT_TRUE(body->ends_with(R"("meetings":[],"tables":{}})")) << *body;

  MirrorTableRows tables = {{"ui_events", {json::Json{{"b", 2}, {"a", 1}}, json::Json{{"a", 3}}}},
                            {"tags", {json::Json{{"id", 7}}}}};
  // The payload keeps just the pointer, so the map must stay alive while the payload is used.
  payload.tables = &tables;
  std::vector<types::SupabaseSpeaker> speakers(2);
  payload.speakers = speakers;
  // Two rows in ui_events, one in tags and two speakers: 2 + 1 + 2 = 5.
  EXPECT_EQ(sync_batch_row_count(payload), 5u);
  body = serialize_sync_batch(payload);
  ASSERT_TRUE(body.has_value());
  // Parsed instead of compared as text, because the unordered map may write ui_events and tags in
  // either order.
  auto parsed = json::parse(*body);
  ASSERT_TRUE(parsed.has_value());
  // The first row was built with b before a, so this check does not depend on the order in which
  // its keys were given.
  EXPECT_EQ((*parsed)["tables"]["ui_events"],
            (json::Json::array({{{"a", 1}, {"b", 2}}, {{"a", 3}}})));
  EXPECT_EQ((*parsed)["speakers"].size(), 2u);
}

TEST_F(IngestTest, SendsTheBatchWithItsHeadersAndReadsTheReply) {
  // The blanks around the device id are deliberate: the response must hold it trimmed, as
  // `device-9`.
  server.enqueue_reply(kSyncPath,
                       ScriptedReply::json(200, R"({"device_id":" device-9 ",)"
                                                R"("processed_collections":{"frames":3},)"
                                                R"("mirror_support":true})"));
  SyncBatchPayload payload(device);
  auto response = client->sync_batch(kToken, payload);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->device_id, "device-9");
  EXPECT_EQ(response->processed_collections.at("frames"), 3u);
  EXPECT_TRUE(response->mirror_support);

  auto requests = server.requests_to(kSyncPath);
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  // Serializing the same payload again must give the bytes that arrived, so a size measured
  // beforehand is the size sent.
  EXPECT_EQ(sent.body, *serialize_sync_batch(payload));
  EXPECT_EQ(sent.header("x-api-key"), "api-key-0123456789");
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  ASSERT_TRUE(sent.header("x-request-id").has_value());
  // The pattern demands a version 4 UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(
      RE2::FullMatch(*sent.header("x-request-id"),
                     "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // No log scope is open here, so the header must be missing altogether, not sent empty.
  EXPECT_FALSE(sent.header("x-recorder-operation-id").has_value());

  std::string log = logged();
  // The byte count is checked against the body the server received, and the id against the header
  // it received, so the log line can be matched to the request.
  EXPECT_NE(log.find(fmt::format("Sync request started: request_id={}, bytes={}, rows=0",
                                 *sent.header("x-request-id"), sent.body.size())),
            std::string::npos)
      << log;
  // The scripted reply carries neither id header, so both are logged as unavailable. The text
  // stops at `duration_ms=` because the time differs from run to run.
  EXPECT_NE(log.find(fmt::format("Sync response: request_id={}, server_request_id=unavailable, "
                                 "vercel_id=unavailable, status=200, duration_ms=",
                                 *sent.header("x-request-id"))),
            std::string::npos)
      << log;
}

TEST_F(IngestTest, CarriesTheOperationIdOfTheLogScope) {
  server.enqueue_reply(kSyncPath, ScriptedReply::json(200, R"({"device_id":"d"})"));
  // The operation id is not an argument of `sync_batch`; it is picked up from the current scope
  // while the call runs inside `scoped`.
  cloud_logs::Scope scope;
  scope.operation_id = "operation-42";
  auto response = cloud_logs::scoped(
      scope, [&] { return client->sync_batch(kToken, SyncBatchPayload(device)); });
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(server.requests_to(kSyncPath).at(0).header("x-recorder-operation-id"), "operation-42");
}

TEST_F(IngestTest, ProxiesInTheEnvironmentAreIgnored) {
  // The environment must not change while another thread may read it: the fixture's server
  // stops first, and the one this test talks to starts after the proxies are set and stops
  // before they are put back.
  server.stop();
  // Nothing listens on port 9: a client that took these proxies would never reach the server.
  std::list<support::ScopedEnv> proxies;
  // Both spellings are set because HTTP clients differ in which case of these names they read.
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"})
    proxies.emplace_back(name, "http://127.0.0.1:9");
  FakeWorkspaceServer proxied_server;
  proxied_server.enqueue_reply(kSyncPath, ScriptedReply::json(200, R"({"device_id":"d"})"));
  // The fixture's client was made before the variables were set, so a new one is needed to cover
  // creation as well as sending.
  auto proxied_client = WorkspaceSync::create(proxied_server.base_url(), "api-key-0123456789");
  ASSERT_TRUE(proxied_client.has_value()) << proxied_client.error();
  auto response = proxied_client->sync_batch(kToken, SyncBatchPayload(device));
  ASSERT_TRUE(response.has_value()) << response.error();
  // Shows that the request reached the server directly, not just that the call returned a value.
  EXPECT_EQ(proxied_server.requests_to(kSyncPath).size(), 1u);
}

TEST_F(IngestTest, RefusedRepliesEndWithTheRequestId) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string error_before_id;
  };
  // The two rows cover different error shapes: a 401 becomes AUTH_EXPIRED with a placeholder for
  // the empty body, while a 500 keeps the caller's prefix, the status and the body as sent.
  const Case cases[] = {
      {"401 with an empty body", ScriptedReply::text(401, ""), "AUTH_EXPIRED: <empty response>"},
      {"500 with a budget error", ScriptedReply::json(500, R"({"error":"SYNC_BUDGET_EXCEEDED"})"),
       R"(Sync ingest failed (500 Internal Server Error): {"error":"SYNC_BUDGET_EXCEEDED"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case recorded; otherwise the second case would find two requests
    // and fail the count below.
    server.reset();
    server.enqueue_reply(kSyncPath, c.reply);
    auto response = client->sync_batch(kToken, SyncBatchPayload(device));
    ASSERT_FALSE(response.has_value());
    auto sent = server.requests_to(kSyncPath);
    ASSERT_EQ(sent.size(), 1u);
    // The id is new for every call, so the expected text is built from the header the server saw.
    EXPECT_EQ(response.error(), fmt::format("{} (request_id={})", c.error_before_id,
                                            *sent[0].header("x-request-id")));
  }
}

// The status alone does not make a success: without a body there is no confirmation to read, so
// the call must fail.
TEST_F(IngestTest, EmptySuccessBodyIsAParseFailure) {
  server.enqueue_reply(kSyncPath, ScriptedReply::text(200, ""));
  auto response = client->sync_batch(kToken, SyncBatchPayload(device));
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().starts_with("Failed to parse ingest response: "))
      << response.error();
}

TEST_F(IngestTest, LostReplyIsANetworkErrorNamingTheRequest) {
  // The server records the request but its reply never arrives, so the client cannot tell whether
  // the batch was stored. That is why the id can still be read from the server below.
  server.enqueue_reply(kSyncPath, ScriptedReply::applied_but_reply_lost());
  auto response = client->sync_batch(kToken, SyncBatchPayload(device));
  ASSERT_FALSE(response.has_value());
  auto request_id = *server.requests_to(kSyncPath).at(0).header("x-request-id");
  EXPECT_TRUE(response.error().starts_with(
      fmt::format("Network error calling ingest function (request_id={}): ", request_id)))
      << response.error();
  // The server's address must not leak into the error text.
  EXPECT_EQ(response.error().find(server.base_url()), std::string::npos);
  EXPECT_NE(logged().find(fmt::format("WARN {} Sync request failed: request_id={}, duration_ms=",
                                      kLogTarget, request_id)),
            std::string::npos);
  // A dropped connection is not a timeout; the stalled-server test below expects the opposite
  // flag.
  EXPECT_NE(logged().find("timeout=false"), std::string::npos);
}

// Takes several seconds: libcurl averages the transfer speed over a few seconds, so the
// body just sent keeps the speed above the limit for a while after the server falls silent.
TEST_F(IngestTest, StalledServerEndsInTheLowSpeedAbort) {
  // The fixture's client keeps its default limits, so this test makes its own: under one byte per
  // second over a one-second window counts as stalled.
  auto stalled_client = WorkspaceSync::create(
      server.base_url(), "api-key-0123456789",
      http_client::StallLimits{
          .connect_timeout = 1s, .low_speed_bytes_per_second = 1, .low_speed_window = 1s});
  ASSERT_TRUE(stalled_client.has_value());
  server.enqueue_reply(kSyncPath, ScriptedReply::stall());

  auto response = stalled_client->sync_batch(kToken, SyncBatchPayload(device));
  ASSERT_FALSE(response.has_value());
  EXPECT_TRUE(response.error().starts_with("Network error calling ingest function"))
      << response.error();
  // The error text has the same opening as for a lost reply, so the log's timeout flag is what
  // tells the two apart.
  EXPECT_NE(logged().find("timeout=true"), std::string::npos) << logged();
}

// Each row is a reply and the exact error it must give. The device id is checked first, so a bad
// id is reported whatever else the reply holds; the later rows use a valid id to reach the count
// and table checks.
TEST(SyncBatchResponseReader, ReadsStrictly) {
  struct Case {
    const char* name;
    const char* reply;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"device id only", R"({"device_id":" d "})", nullptr},
      {"device id a number", R"({"device_id":5,"processed_collections":{}})",
       "Ingest response missing device_id"},
      {"device id null", R"({"device_id":null})", "Ingest response missing device_id"},
      {"device id empty", R"({"device_id":""})", "Ingest response missing device_id"},
      {"device id blanks", R"({"device_id":"  \t "})", "Ingest response missing device_id"},
      {"reply an array", R"([{"device_id":"d"}])", "Ingest response missing device_id"},
      {"collections null", R"({"device_id":"d","processed_collections":null})",
       "Failed to parse processed_collections: invalid type: null, expected a map"},
      {"collections an array", R"({"device_id":"d","processed_collections":[1]})",
       "Failed to parse processed_collections: invalid type: sequence, expected a map"},
      {"negative count", R"({"device_id":"d","processed_collections":{"frames":-1}})",
       "Failed to parse processed_collections: invalid value: integer `-1`, expected u64"},
      {"fractional count", R"({"device_id":"d","processed_collections":{"frames":1.5}})",
       "Failed to parse processed_collections: invalid type: floating point `1.5`, expected u64"},
      {"count as text", R"({"device_id":"d","processed_collections":{"frames":"3"}})",
       "Failed to parse processed_collections: invalid type: string \"3\", expected u64"},
      {"tables not a map", R"({"device_id":"d","processed_tables":[]})",
       "Failed to parse processed_tables: invalid type: sequence, expected a map"},
      {"table verdict malformed",
       R"({"device_id":"d","processed_tables":{"tags":{"accepted":-2}}})",
       "Failed to parse processed_tables: invalid value: integer `-2`, expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = json::parse(c.reply);
    // Every row must be valid JSON, so a failure after this point comes from the reader and not
    // from the parser.
    ASSERT_TRUE(reply.has_value());
    auto response = read_sync_batch_response(*reply);
    if (c.error == nullptr) {
      EXPECT_TRUE(response.has_value()) << response.error();
    } else {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error(), c.error);
    }
  }
}

TEST(SyncBatchResponseReader, DefaultsAndMirrorSupport) {
  // Dereferences the parse result unchecked, so only valid JSON may be passed in.
  auto read = [](const char* text) { return read_sync_batch_response(*json::parse(text)); };
  // Optional keys may be absent and unknown ones, such as `other`, are ignored; only the device id
  // is required.
  auto bare = read(R"({"device_id":"  dev  ","other":1})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->device_id, "dev");
  EXPECT_TRUE(bare->processed_collections.empty());
  EXPECT_TRUE(bare->processed_tables.empty());
  EXPECT_FALSE(bare->mirror_support);

  // These are raw JSON values: the first is the string "true" with its quotes, not the boolean.
  // None of the four may turn support on.
  for (const char* value : {R"("true")", "1", "null", "false"}) {
    SCOPED_TRACE(value);
    // Doubled braces are how fmt writes a literal one, so the value 1 gives
    // `{"device_id":"d","mirror_support":1}`.
    auto response = read(fmt::format(R"({{"device_id":"d","mirror_support":{}}})", value).c_str());
    ASSERT_TRUE(response.has_value());
    EXPECT_FALSE(response->mirror_support);
  }

  // One table with both outcomes: four rows accepted and one refused with its reason, so a partial
  // refusal still reads as a valid reply.
  auto tables = read(R"({"device_id":"d","processed_tables":{"tags":{"accepted":4,)"
                     R"("rejected":[{"local_id":9,"error":"bad"}]}}})");
  ASSERT_TRUE(tables.has_value()) << tables.error();
  const auto& verdict = tables->processed_tables.at("tags");
  EXPECT_EQ(verdict.accepted, 4u);
  ASSERT_EQ(verdict.rejected.size(), 1u);
  // The id sits directly in the rejected entry on the wire but is read into the nested key.
  EXPECT_EQ(verdict.rejected[0].key.local_id, 9);
  EXPECT_EQ(verdict.rejected[0].error, "bad");
}

}  // namespace
}  // namespace framewell::sync::recording_system_client
