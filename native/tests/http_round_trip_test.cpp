// Round trips between libcurl and the fake workspace server over real sockets: what a
// client sees when the server refuses, stalls or loses its reply, and the server run as its
// own process the way the page's end-to-end tests start it.
#include <curl/curl.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_workspace_server.h"
#include "support/fake_workspace_server_process.h"

namespace framewell::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test scripts or seeds a fake server, sends requests through perform(), and checks both
// ends: the CurlReply for what the client got, and the server's own record for what arrived. A
// reply has to be scripted before the request it answers. The tests with a separate process must
// wait for read_url() before they can address it, and they terminate it last. Transport result and
// HTTP status are kept apart, so a refused request still counts as a completed transfer.
struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl may hand over one body in several pieces, none of them zero-terminated, so each is
// appended by length. Returning any other number than the bytes given would make libcurl abort the
// transfer with a write error.
std::size_t append_to_string(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One request on a fresh easy handle; `timeout` of zero means none.
CurlReply perform(const std::string& method, const std::string& url,
                  const std::vector<std::string>& headers, const std::string& body,
                  std::chrono::milliseconds timeout = 0ms) {
  // A static local, so libcurl's global set-up runs once per process, on the first request, and
  // later calls reuse its result.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  EXPECT_TRUE(initialised);
  CurlReply reply;
  CURL* handle = curl_easy_init();
  curl_slist* header_list = nullptr;
  // curl_slist_append copies the text and returns the list's head. The handle only refers to the
  // list, which therefore is freed after the transfer.
  for (const auto& header : headers) header_list = curl_slist_append(header_list, header.c_str());
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  if (method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    // This replaces only the method word; the body goes out through the POST options, so PUT and
    // POST share this branch. libcurl does not copy the body, which must outlive the transfer, and
    // the explicit size lets it contain zero bytes.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
  // Overrides any proxy set in the environment, which would otherwise receive these loopback
  // requests.
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  reply.code = curl_easy_perform(handle);
  // Stays 0 when no response arrived, as the stalled test expects. It must be read before the
  // handle is cleaned up.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(header_list);
  curl_easy_cleanup(handle);
  return reply;
}

// The key and bearer token are fixed because the refused-session test looks for these exact values
// in the server's record.
CurlReply post_json(const std::string& url, const std::string& body,
                    std::chrono::milliseconds timeout = 0ms) {
  return perform(
      "POST", url,
      {"Content-Type: application/json", "x-api-key: key-123", "Authorization: Bearer access-1"},
      body, timeout);
}

TEST(HttpRoundTrip, RefusedSessionComesBackAsStatusAndBody) {
  FakeWorkspaceServer server;
  const std::string path = "/api/framewell/workspace/bootstrap";
  server.enqueue_reply(path, ScriptedReply::json(401, R"({"error":"Session expired"})"));

  CurlReply reply = post_json(server.base_url() + path, R"({"team":"a"})");
  // A 401 is still CURLE_OK, since perform() does not ask libcurl to fail on HTTP errors; that is
  // also why the body is kept.
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, R"({"error":"Session expired"})");

  auto recorded = server.requests_to(path);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body, R"({"team":"a"})");
  EXPECT_EQ(recorded[0].header("x-api-key"), "key-123");
  // Sent as "Authorization" and looked up in lower case, so the lookup must ignore case.
  EXPECT_EQ(recorded[0].header("authorization"), "Bearer access-1");
}

TEST(HttpRoundTrip, StalledServerIsAbandonedByTheClientTimeoutAndStillStopsQuickly) {
  FakeWorkspaceServer server;
  const std::string path = "/api/framewell/telemetry";
  server.set_default_reply(path, ScriptedReply::stall());

  auto started = Clock::now();
  CurlReply reply = post_json(server.base_url() + path, "{}", 300ms);
  EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 0);
  // The stall never ends by itself: only the client's limit or the stop can end each wait.
  EXPECT_LT(Clock::now() - started, 20s);
  EXPECT_EQ(server.requests_to(path).size(), 1u);

  // The clock restarts so that the stop is timed without the client's 300 ms wait.
  started = Clock::now();
  server.stop();
  EXPECT_LT(Clock::now() - started, 20s);
}

TEST(HttpRoundTrip, LostReplyIsATransportFailureWellBeforeTheTimeout) {
  FakeWorkspaceServer server;
  const std::string path = "/api/framewell/sync";
  server.enqueue_reply(path, ScriptedReply::applied_but_reply_lost());

  auto started = Clock::now();
  CurlReply reply = post_json(server.base_url() + path, R"({"rows":[1]})", 60s);
  // The connection closed without a single response byte. With a 60 s limit, finishing under 20 s
  // shows that the close ended the call, not the timeout.
  EXPECT_EQ(reply.code, CURLE_GOT_NOTHING) << curl_easy_strerror(reply.code);
  EXPECT_LT(Clock::now() - started, 20s);
  ASSERT_EQ(server.requests_to(path).size(), 1u);
  EXPECT_EQ(server.requests_to(path)[0].body, R"({"rows":[1]})");
}

TEST(HttpRoundTrip, SignedUploadBytesArriveWithTheirHeaders) {
  FakeWorkspaceServer server;
  std::string bytes(64 * 1024, 'v');
  std::string url = server.signed_upload_url("media/chunk.mp4", "content-type;host");
  // Content-Type is given explicitly because libcurl would otherwise label the body as form data;
  // it adds Host, the other header named in the URL's signature, by itself.
  CurlReply reply = perform("PUT", url, {"Content-Type: video/mp4"}, bytes);
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(server.stored_object("media/chunk.mp4"), bytes);
}

TEST(HttpRoundTrip, StandaloneServerIsScriptedOverHttpAndStopsOnSigterm) {
  FakeWorkspaceServerProcess process(FAKE_WORKSPACE_SERVER_BIN, {});
  ASSERT_TRUE(process.started());
  std::string url = process.read_url(60s);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  nlohmann::json script = {{"path", "/api/framewell/sync"},
                           {"status", 503},
                           {"body", "<html>down</html>"},
                           {"content_type", "text/html"}};
  CurlReply scripted =
      perform("POST", url + "/__fake/script", {"Content-Type: application/json"}, script.dump());
  ASSERT_EQ(scripted.code, CURLE_OK) << curl_easy_strerror(scripted.code);
  ASSERT_EQ(scripted.status, 200);

  CurlReply reply = post_json(url + "/api/framewell/sync", R"({"batch":7})");
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "<html>down</html>");

  CurlReply listed = perform("GET", url + "/__fake/requests", {}, "");
  ASSERT_EQ(listed.code, CURLE_OK);
  auto requests = nlohmann::json::parse(listed.body);
  // Only the sync call is listed: the scripting request before it does not count.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body"], R"({"batch":7})");

  EXPECT_EQ(process.terminate(30s), 0);
}

TEST(HttpRoundTrip, StandaloneServerStartsFromASeedAndSummarisesWhatItReceived) {
  const auto seed = std::filesystem::temp_directory_path() /
                    ("workspace-seed-" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the seed is completely written
  // before the process starts.
  std::ofstream(seed) << nlohmann::json{
      {"accounts", {{{"email", "a@velto.test"}, {"password", "pw-1"}, {"user_id", "u-1"}}}},
      {"workday", {{"user_first_name", "Ada"}}}};
  FakeWorkspaceServerProcess process(FAKE_WORKSPACE_SERVER_BIN, {"--seed", seed.string()});
  ASSERT_TRUE(process.started());
  std::string url = process.read_url(60s);
  // Removed only once the URL has come, as an earlier removal could beat the process to the file.
  std::filesystem::remove(seed);
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  CurlReply signed_in = post_json(url + "/api/framewell/auth/signin",
                                  R"({"email":"a@velto.test","password":"pw-1"})");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  // Later calls need this issued token, so they use perform() directly instead of post_json() with
  // its fixed one.
  const std::string token = nlohmann::json::parse(signed_in.body)["access_token"];
  CurlReply day =
      perform("POST", url + "/api/framewell/workspace/bootstrap",
              {"Content-Type: application/json", "Authorization: Bearer " + token}, "{}");
  EXPECT_EQ(day.status, 200);
  EXPECT_NE(day.body.find("Ada"), std::string::npos) << day.body;
  CurlReply batch = perform("POST", url + "/api/framewell/sync",
                            {"Content-Type: application/json", "Authorization: Bearer " + token},
                            R"({"frames":[{"local_id":1},{"local_id":2}],
                                "tables":{"<i>t</i>":[{"local_id":1}]}})");
  EXPECT_EQ(batch.status, 200) << batch.body;

  CurlReply summary = perform("GET", url + "/__fake/summary.json", {}, "");
  ASSERT_EQ(summary.status, 200);
  const auto received = nlohmann::json::parse(summary.body);
  EXPECT_EQ(received["sign_ins"], 1);
  EXPECT_EQ(received["rows"]["frames"], 2);
  CurlReply page = perform("GET", url + "/__fake/summary", {}, "");
  EXPECT_NE(page.body.find("frames 2"), std::string::npos) << page.body;
  // The batch held one row for the table "<i>t</i>", so the page must show the escaped name
  // followed by 1.
  EXPECT_NE(page.body.find("&lt;i&gt;t&lt;/i&gt; 1"), std::string::npos)
      << "a table name a client chose stays text: " << page.body;

  EXPECT_EQ(process.terminate(30s), 0);
}

}  // namespace
}  // namespace framewell::test_support
