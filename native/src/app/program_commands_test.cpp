#include "app/program_commands.h"

#include <gtest/gtest.h>

#include <future>

#include "support/fake_workspace_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"

namespace framewell::app {
namespace {

using test_support::FakeWorkspaceServer;
using test_support::ScriptedReply;

class ProgramCommandsTest : public support::TempHomeTest {
 protected:
  ProgramCommandsTest() {
    services->sync = sync::SyncManager::with_runtime({}, {});
    services->events = std::make_shared<support::RecordingEventSink>();
  }

  // Calls the command as the window would; the reply, whichever thread gives it.
  std::optional<Result<json::OrderedJson>> call(const std::string& name, json::Json args) {
    auto promise = std::make_shared<std::promise<Result<json::OrderedJson>>>();
    auto reply = promise->get_future();
    platform::shell::Invocation invocation{
        name, std::move(args), "main",
        [promise](Result<json::OrderedJson> outcome) { promise->set_value(std::move(outcome)); }};
    if (!commands(invocation)) return std::nullopt;
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return reply.get();
  }

  std::shared_ptr<ProgramServices> services = std::make_shared<ProgramServices>();
  platform::shell::ProgramCommands commands = program_commands(services);
};

TEST_F(ProgramCommandsTest, SignInReachesTheServerAndAnswersTheRecordInItsOrder) {
  FakeWorkspaceServer server;
  server.enqueue_reply("/api/framewell/auth/signin",
                       ScriptedReply::json(200, R"({"user_id":"u","email":"e","expires_at":1,)"
                                                R"("refresh_token":"r","access_token":"a"})"));
  auto reply =
      call("workspace_sign_in",
           {{"baseUrl", server.base_url()}, {"apiKey", "key"}, {"email", "e"}, {"password", "p"}});
  ASSERT_TRUE(reply && *reply) << (reply ? reply->error() : "not a command");
  EXPECT_EQ((*reply)->dump(),
            R"({"access_token":"a","refresh_token":"r","expires_at":1,"user_id":"u","email":"e"})");
}

TEST_F(ProgramCommandsTest, FailuresComeBackAsTheCommandsText) {
  auto reply = call("init_sync", {{"workspaceUrl", "ftp://example.com"}, {"apiKey", "k"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error(), "Workspace URL must use HTTP or HTTPS");
  reply = call("set_sync_auth", {{"userId", "u"}});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->has_value());
}

TEST_F(ProgramCommandsTest, ClockInSlotAndSyncStatusAnswer) {
  auto clock_in = call("take_workspace_clock_in", json::Json::object());
  ASSERT_TRUE(clock_in && *clock_in);
  EXPECT_TRUE((*clock_in)->is_null());
  auto status = call("get_sync_status", json::Json::object());
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->is_object());
}

TEST_F(ProgramCommandsTest, OtherNamesAreNotTaken) {
  for (const char* name : {"Get_sync_status", "get_sync_status ", "screenpipe_start", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name, json::Json::object()).has_value());
  }
}

}  // namespace
}  // namespace framewell::app
