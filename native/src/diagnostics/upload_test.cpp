/*
 * Checks the diagnostics upload from its parts up: progress events alone, then the phase runner
 * with its limits and worker threads, then whole uploads against a fake workspace server. The
 * phase tests give real threads short limits but allow many seconds in their own assertions, so a
 * loaded machine does not fail them. The upload tests share a fixture that writes an archive and a
 * request describing it. They queue the server's replies before calling the upload, then look at
 * the returned key or error, the requests the server recorded and the events the sink collected.
 */
#include "diagnostics/upload.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/files/fs.h"
#include "base/ids.h"
#include "diagnostics/phases.h"
#include "support/fake_workspace_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"

namespace framewell::diagnostics {
namespace {

using namespace std::chrono_literals;
using sync::recording_system_client::WorkspaceSync;
using test_support::FakeWorkspaceServer;
using test_support::ScriptedReply;

// Replies are queued and recorded requests looked up under this path, so it has to equal the one
// the upload code posts to.
constexpr std::string_view kUploadUrlPath = "/api/framewell/diagnostics/upload-url";

TEST(UploadProgress, OneEventPerWholePercent) {
  auto events = std::make_shared<support::RecordingEventSink>();
  UploadProgressReporter reporter(events);
  for (std::uint64_t read : {262'144u, 524'288u, 524'290u, 786'432u, 1'000'000u})
    reporter(read, 1'000'000);
  auto emitted = events->events();
  ASSERT_EQ(emitted.size(), 4u);  // 26, 52, 78, 100: the repeated 52 % is silent
  EXPECT_EQ(emitted[0].name, "diagnostics-upload-progress");
  EXPECT_EQ(emitted[0].payload,
            (json::Json{{"uploaded_bytes", 262'144}, {"total_bytes", 1'000'000}}));
  EXPECT_EQ(emitted[3].payload["uploaded_bytes"], 1'000'000);

  // A total of zero still yields one event: the first call reports it and the second, with nothing
  // changed, is silent. The sink is shared with the reporter above, so the count goes from 4 to 5.
  UploadProgressReporter empty(events);
  empty(0, 0);
  empty(0, 0);
  EXPECT_EQ(events->events().size(), 5u);
}

TEST(DiagnosticsPhases, TheLimitCutsTheWorkOffAndNamesThePhase) {
  auto began = std::chrono::steady_clock::now();
  auto result = run_phase<int>(
      "b-1", "upload URL request",
      [](std::stop_token stop) -> Result<int> {
        while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        // Reached only after the stop request, so this value comes too late: the phase must report
        // the timeout and not a result of 1.
        return 1;
      },
      deadline_limit(std::chrono::steady_clock::now() + 50ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(
      result.error(),
      "Diagnostics bundle b-1 failed during upload URL request: timed out; retry diagnostics");
  // The work never ends by itself: only the limit, long past here, could have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);

  // With 10 s to spare the limit plays no part here: an error from the work gets the bundle and
  // phase put before it, and a value passes through unchanged.
  auto failed = run_phase<int>(
      "b-1", "state collection", [](std::stop_token) -> Result<int> { return fail("broken"); },
      deadline_limit(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(failed.error(), "Diagnostics bundle b-1 failed during state collection: broken");
  auto done = run_phase<int>(
      "b-1", "state collection", [](std::stop_token) -> Result<int> { return 7; },
      deadline_limit(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(*done, 7);
}

TEST(DiagnosticsPhases, AnswersAtTheLimitWhileTheWorkIsStuckAndJoinsItLater) {
  // Work stuck on a lock it cannot give up: the phase answers at its limit anyway, the
  // late result is dropped and the thread stays owned until it ends.
  PhaseWorkers workers;
  // Shared with the work by value, because the work outlives the phase call that started it and
  // still needs the mutex and the counter afterwards.
  auto held = std::make_shared<std::mutex>();
  // Declared after `workers`, so if an assertion returns early this lock is released before
  // `workers` is destroyed, and the stuck thread can end.
  std::unique_lock hold(*held);
  auto late_results = std::make_shared<std::atomic<int>>(0);
  auto began = std::chrono::steady_clock::now();
  auto result = run_phase<int>(
      "b-2", "state collection",
      [held, late_results](std::stop_token) -> Result<int> {
        std::lock_guard wait(*held);
        ++*late_results;
        return 1;
      },
      deadline_limit(std::chrono::steady_clock::now() + 100ms), workers);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Diagnostics bundle b-2 failed during state collection: timed out; retry diagnostics");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  // The phase has answered, but its thread is still blocked on the mutex and still counted.
  EXPECT_EQ(workers.running(), 1u);

  // The unlock has to come before the join, which would otherwise wait for a thread that waits for
  // this lock. Once joined, the counter shows that the work ran to its end although its result was
  // dropped.
  hold.unlock();
  workers.join_all();
  EXPECT_EQ(*late_results, 1);
  EXPECT_EQ(workers.running(), 0u);
}

// The program's exit asks the work to stop and waits a bounded time: work that stops is
// joined, work stuck on a lock is left running (the process ends around it) and the wait
// still returns.
TEST(DiagnosticsPhases, TheExitWaitJoinsWorkThatStopsAndIsBoundedForWorkThatCannot) {
  PhaseWorkers workers;
  auto held = std::make_shared<std::mutex>();
  std::unique_lock hold(*held);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  (void)workers.start([stopped](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate never holds, so only the stop request can end this wait; the flag set after it
    // therefore proves that a stop was asked for.
    never.wait(lock, stop, [] { return false; });
    stopped->store(true);
  });
  (void)workers.start([held](std::stop_token) { std::lock_guard wait(*held); });

  // Runs on another thread so that the test can put its own 60 s limit on a call that should need
  // about 100 ms.
  auto left = std::async(std::launch::async, [&] { return workers.join_all_for(100ms); });
  ASSERT_EQ(left.wait_for(60s), std::future_status::ready) << "the exit wait has no bound";
  // The value is the number of workers still running when the wait gave up: the one that heeds its
  // stop is gone, the one on the mutex remains.
  EXPECT_EQ(left.get(), 1u);
  EXPECT_TRUE(*stopped) << "the work that honours its stop was not asked to";
  EXPECT_EQ(workers.running(), 1u);

  hold.unlock();
  EXPECT_EQ(workers.join_all_for(60s), 0u);
}

TEST(DiagnosticsPhases, AnyThrowBecomesATaskFailure) {
  // Has no standard exception base, so a handler for `std::exception` does not match it and there
  // is no message to quote; the expected cause is then "unknown error".
  struct NotAnException {};
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* cause;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"std::exception", [] { throw std::runtime_error("disk gone"); },
            "Diagnostics bundle task failed: disk gone"},
           {"anything else", [] { throw NotAnException{}; },
            "Diagnostics bundle task failed: unknown error"},
       }) {
    SCOPED_TRACE(c.name);
    auto result = run_phase<int>(
        "b-3", "archive collection",
        [thrower = c.thrower](std::stop_token) -> Result<int> {
          // Throws on the worker thread, where an exception that escaped the thread function would
          // end the process. The phase has to turn it into an ordinary error, well before its 60 s
          // limit.
          thrower();
          return 1;
        },
        deadline_limit(std::chrono::steady_clock::now() + 60s));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              std::string("Diagnostics bundle b-3 failed during archive collection: ") + c.cause);
  }
}

// Gives each upload test a temporary home with a 1,000,000 byte archive, a request whose size and
// hash are computed from those same bytes, a fake server and an event sink. A test queues its
// replies first, usually through `answer_with_address`, and then calls `upload`, which uses the
// default idle limit.
class DiagnosticsUploadTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    archive_ = home() / "bundle.zip";
    std::string bytes;
    // Repeats the alphabet: byte 0 is 'a', byte 25 is 'z' and byte 26 is 'a' again.
    for (int i = 0; i < 1'000'000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
    ASSERT_TRUE(fs::write_owner_only(archive_, bytes));
    request_.bundle_id = ids::new_uuid_v4();
    request_.machine_id = "machine-1";
    request_.size_bytes = bytes.size();
    request_.sha256 = ids::sha256_hex(bytes);
    request_.content_type = "application/zip";
    request_.app_version = "11.4.0";
    request_.os_name = "Linux";
    request_.os_version = "12";
  }
  // The phases run on the process's shared workers, and one cut off at its limit may still
  // be ending: it is joined before the home's environment is put back, since the
  // environment must not change while another thread may read it.
  void TearDown() override { PhaseWorkers::shared().join_all(); }

  void answer_with_address(std::string_view signed_headers = "host") {
    json::Json reply = {
        {"upload_url", server_.signed_upload_url("diagnostics/b.zip", signed_headers)},
        {"object_key", "diagnostics/b.zip"}};
    server_.enqueue_reply(kUploadUrlPath, ScriptedReply::json(200, reply.dump()));
  }

  Result<std::string> upload(std::optional<std::string> token = "access-token-1") {
    auto client = WorkspaceSync::create(server_.base_url(), "api-key-1");
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and so cannot stand
    // in a function that returns a Result.
    EXPECT_TRUE(client);
    return upload_diagnostics_bundle(*client, request_, archive_, token,
                                     std::make_shared<UploadProgressReporter>(events_));
  }

  FakeWorkspaceServer server_;
  std::filesystem::path archive_;
  sync::types::DiagnosticsUploadUrlRequest request_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
};

TEST_F(DiagnosticsUploadTest, TheStoredObjectMatchesTheAnnouncedLengthAndHash) {
  answer_with_address();
  auto key = upload();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "diagnostics/b.zip");

  // Compares what the address request promised with the bytes the storage side really received, so
  // a truncated or altered body shows up as a different size or hash.
  auto announced = json::Json::parse(server_.requests_to(kUploadUrlPath)[0].body);
  auto stored = server_.stored_object("diagnostics/b.zip");
  ASSERT_TRUE(stored);
  EXPECT_EQ(announced["size_bytes"], stored->size());
  EXPECT_EQ(announced["sha256"], ids::sha256_hex(*stored));
  EXPECT_EQ(server_.requests_to(kUploadUrlPath)[0].header("authorization"),
            "Bearer access-token-1");

  auto emitted = events_->events();
  ASSERT_FALSE(emitted.empty());
  // Whole percents run from 0 to 100, which gives at most 101 distinct values. How many appear
  // depends on the sizes of the pieces read, so only the bound, the final count and the rising
  // order are checked.
  EXPECT_LE(emitted.size(), 101u);
  EXPECT_EQ(emitted.back().payload["uploaded_bytes"], 1'000'000);
  std::uint64_t last = 0;
  for (const auto& event : emitted) {
    EXPECT_GE(event.payload["uploaded_bytes"].get<std::uint64_t>(), last);
    last = event.payload["uploaded_bytes"];
  }
}

TEST_F(DiagnosticsUploadTest, ARefusedAddressIsAnExpiredSignedUpload) {
  // The address signs a header the upload does not send: storage answers 403.
  answer_with_address("host;x-goog-meta-missing");
  auto key = upload();
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().find("failed during archive upload: SIGNED_UPLOAD_EXPIRED (Diagnostics, "
                             "403 Forbidden)"),
            std::string::npos)
      << key.error();
}

TEST_F(DiagnosticsUploadTest, AddressReplyFailures) {
  struct Case {
    ScriptedReply reply;
    std::string cause;
  };
  // Each cause belongs to the address phase: a 401, another error status, a 200 reply without
  // `object_key`, and a complete reply marked `local`. Some end at a colon because only the fixed
  // start of the message is compared.
  const Case cases[] = {
      {ScriptedReply::json(401, R"({"error":"expired"})"), "AUTH_EXPIRED: "},
      {ScriptedReply::json(500, "{}"),
       "Diagnostics upload URL request failed (500 Internal Server Error)"},
      {ScriptedReply::json(200, R"({"upload_url":"https://x"})"),
       "Failed to parse diagnostics upload URL: "},
      {ScriptedReply::json(200, R"({"upload_url":"https://x","object_key":"k","local":true})"),
       "Diagnostics upload is unavailable while the server uses the filesystem media driver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    server_.enqueue_reply(kUploadUrlPath, c.reply);
    auto key = upload(std::nullopt);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().find("failed during upload URL request: " + c.cause), std::string::npos)
        << key.error();
  }
  // Nobody signed in: no Authorization header; and no PUT was ever sent.
  EXPECT_FALSE(server_.requests_to(kUploadUrlPath)[0].header("authorization"));
  // Two of the replies carried an upload address, yet nothing may have reached storage.
  EXPECT_FALSE(server_.stored_object("diagnostics/b.zip"));
}

TEST_F(DiagnosticsUploadTest, AnUploadWithoutProgressEndsAtTheIdleLimit) {
  // Storage takes every byte and then never answers. (The address request shares the short
  // limit, so it is not cut so short that a loaded machine misses it.)
  answer_with_address();
  server_.enqueue_reply("/storage/diagnostics/b.zip", ScriptedReply::stall());
  auto client = WorkspaceSync::create(server_.base_url(), "api-key-1");
  ASSERT_TRUE(client);
  // The lambda borrows locals by reference. That holds even on an early return, because `answer`
  // is declared after `client` and the future of `std::async` waits for its task when destroyed.
  auto answer = std::async(std::launch::async, [&] {
    return upload_diagnostics_bundle(*client, request_, archive_, std::nullopt,
                                     std::make_shared<UploadProgressReporter>(events_), 5s);
  });
  const bool answered = answer.wait_for(30s) == std::future_status::ready;
  if (!answered) server_.stop();  // releases the stalled request so the test can end
  ASSERT_TRUE(answered) << "the idle watch never fired";
  auto key = answer.get();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().ends_with(" failed during archive upload: timed out; retry diagnostics"))
      << key.error();
}

}  // namespace
}  // namespace framewell::diagnostics
