/*
 * Runs the page's calls against a fake shell that lists the requests it gets, and checks the
 * replies, that list and the moment a reply arrives. The opener tests put a script named xdg-open
 * first on PATH and turn the default main context by hand, since the opener's timer and child
 * watch fire nowhere else. The updater test downloads from a fake server that sends slowly, so the
 * download can be observed while it runs and then stopped.
 */
#include "platform/components/components.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <vector>
#include "base/files/fs.h"

#include "platform/components/opener.h"
#include "platform/components/resources.h"
#include "platform/components/updater.h"
#include "support/fake_update_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"

namespace framewell::platform::components {
namespace {

// Writes requests down as text in the order they come, so one comparison shows which were made,
// with what values, and that there were no others.
class RecordingHost final : public ComponentHost {
 public:
  Result<std::uint64_t> listen(std::string_view event, std::string_view window_label) override {
    calls.push_back("listen " + std::string(event) + " " + std::string(window_label));
    return next_id++;
  }
  Result<void> unlisten(std::string_view event, std::uint64_t id) override {
    calls.push_back("unlisten " + std::string(event) + " " + std::to_string(id));
    return {};
  }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  Result<void> restart() override {
    calls.push_back("restart");
    return {};
  }
  // Leaves no entry in the list, so a test can expect an empty list even though route takes the
  // sink for the opener.
  EventSink& events() override { return sink; }
  // A worker of its own, as the shell's: the job runs on another thread, and `stop` asks it
  // to give up.
  void run_slow(SlowJob job) override {
    calls.push_back("run_slow");
    worker = std::jthread([job = std::move(job)](std::stop_token stop) mutable { job(stop); });
  }

  std::vector<std::string> calls;
  // Starts away from 0 and 1, so a reply of 7 shows that the host's own id came back.
  std::uint64_t next_id = 7;
  support::RecordingEventSink sink;
  // Declared last and so destroyed first: the jthread asks its job to stop and joins it while the
  // list and the sink still exist.
  std::jthread worker;
};

class ComponentsTest : public support::TempHomeTest {
 protected:
  // Calls from "main", the window whose calls the table grants; the arguments default to an empty
  // object for operations that take none.
  Result<json::Json> call_main(std::string_view name, json::Json args = json::Json::object()) {
    return call(name, args, "main", host_);
  }
  RecordingHost host_;
};

TEST_F(ComponentsTest, EveryCallIsCheckedAgainstThePermissionTable) {
  // Labels must match whole and by case: neither "main2" nor "Main" passes for "main".
  for (const char* window : {"main2", "Main", "settings"}) {
    SCOPED_TRACE(window);
    auto refused = call("plugin:store|load", {{"path", "settings.json"}}, window, host_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command plugin:store|load not allowed by ACL");
  }
  // The last name has no bar. The table refuses it, so it is never split into a component and an
  // operation.
  for (const char* name : {"plugin:notification|notify", "plugin:shell|execute",
                           "plugin:process|kill", "plugin:store"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call_main(name).error(), std::string("Command ") + name + " not allowed by ACL");
  }
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(ComponentsTest, EventsAndProcessControlGoToTheShell) {
  EXPECT_EQ(call_main("plugin:event|listen", {{"event", "workspace-clock-in"}}), json::Json(7));
  EXPECT_EQ(call_main("plugin:event|unlisten", {{"event", "workspace-clock-in"}, {"id", 7}}),
            json::Json());
  // Fails while the arguments are read, before the host is asked, which is why the list below
  // holds a single unlisten.
  EXPECT_EQ(call_main("plugin:event|unlisten", {{"event", "x"}}).error(),
            "command unlisten missing required key id");
  EXPECT_EQ(call_main("plugin:process|exit", {{"code", 3}}), json::Json());
  // One more than the largest unsigned 32-bit value; cut to 32 bits it would be exit code 0. The
  // list below has no second exit, so the refusal came before the host.
  EXPECT_EQ(call_main("plugin:process|exit", {{"code", 4294967296}}).error(),
            "invalid args `code` for command `exit`: invalid value: integer `4294967296`, "
            "expected i32");
  EXPECT_EQ(call_main("plugin:process|restart"), json::Json());
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"listen workspace-clock-in main",
                                      "unlisten workspace-clock-in 7", "exit 3", "restart"}));
}

TEST_F(ComponentsTest, StoreOsAndResources) {
  auto rid = call_main("plugin:store|load", {{"path", "settings.json"}});
  ASSERT_TRUE(rid) << rid.error();
  EXPECT_EQ(call_main("plugin:store|set", {{"rid", *rid}, {"key", "a"}, {"value", 1}}),
            json::Json());
  // A loaded store sits in the resource table under its rid. The first close takes it out, so the
  // same id is unknown to the second.
  EXPECT_EQ(call_main("plugin:resources|close", {{"rid", *rid}}), json::Json());
  EXPECT_EQ(call_main("plugin:resources|close", {{"rid", *rid}}).error(),
            "Unknown resource id " + rid->dump());

  EXPECT_EQ(call_main("plugin:os|platform"), json::Json("linux"));
  EXPECT_EQ(os_platform(), "linux");
  EXPECT_EQ(call_main("plugin:os|family"), json::Json("unix"));
  EXPECT_EQ(call_main("plugin:os|exe_extension"), json::Json(""));
  // Depends on the machine that runs the test, so no exact text is expected.
  EXPECT_FALSE(call_main("plugin:os|arch")->get<std::string>().empty());
}

// The opener answers from the main loop, so route() (on the GTK main thread) returns before
// the opener has ended; a stand-in that finds no browser turns into a failure the page sees.
TEST_F(ComponentsTest, RouteAnswersTheOpenerFromTheMainLoop) {
  using namespace std::chrono_literals;
  const auto bin = home() / "bin";
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(fs::write_owner_only(bin / "xdg-open", "#!/bin/sh\nexit 3\n"));
  // The script needs execute permission, or it couldn't be spawned.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  // Copied before setenv, which may invalidate the text that getenv points to.
  const std::string old_path = path == nullptr ? "" : path;
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  std::optional<Result<json::Json>> opened;
  // The changed PATH is needed just while route spawns the script, so it is put back straight
  // after.
  route("plugin:opener|open_url", {{"url", "https://example.com/login"}}, "main", host_,
        [&](Result<json::Json> reply) { opened = std::move(reply); });
  ::setenv("PATH", old_path.c_str(), 1);
  // Even if the script has ended by now, its reply needs a turn of the main context, and none has
  // run yet.
  EXPECT_FALSE(opened.has_value());
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !opened && std::chrono::steady_clock::now() < deadline;) {
    // FALSE keeps a turn from blocking, so the loop gets back to its 20 s deadline even if no
    // reply ever comes.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(opened && !*opened);
  // The script's own exit code, 3, is carried into the text the page gets.
  EXPECT_EQ(opened->error(),
            "No browser could be opened for https://example.com/login: xdg-open exited with "
            "status 3");
  EXPECT_TRUE(host_.calls.empty());
}

// The sign-in case as the page meets it: xdg-open is answered as opened at its 2 s bound,
// and the browser behind it gives up afterwards. The page hears of it through the host's
// events, as soon as the main loop collects the child.
TEST_F(ComponentsTest, AnOpenerThatFailsAfterTheBoundTellsThePage) {
  using namespace std::chrono_literals;
  const auto bin = home() / "bin";
  // The script loops until this file exists, so the test decides when the opener fails instead of
  // racing a fixed delay.
  const auto release = home() / "release";
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(fs::write_owner_only(
      bin / "xdg-open",
      "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\nexit 1\n"));
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string old_path = path == nullptr ? "" : path;
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  const std::string url = "https://example.com/login?destination=velto-recorder%3A%2F%2Fcb";
  std::optional<Result<json::Json>> opened;
  // Taken before route starts the timer, so the time measured below can't come out shorter than
  // the bound.
  const auto asked = std::chrono::steady_clock::now();
  route("plugin:opener|open_url", {{"url", url}}, "main", host_,
        [&](Result<json::Json> reply) { opened = std::move(reply); });
  ::setenv("PATH", old_path.c_str(), 1);
  // Turns the main context until the condition holds or 20 s pass, handling whatever is pending
  // before each sleep.
  const auto run_until = [](const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !done() && std::chrono::steady_clock::now() < deadline;) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(10ms);
    }
    // Asked once more, so a condition met just as the time ran out still counts.
    return done();
  };
  ASSERT_TRUE(run_until([&] { return opened.has_value(); }));
  // The script is still looping here: the timer, not the child's exit, gave this success.
  EXPECT_EQ(*opened, Result<json::Json>(json::Json()));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, opener::OPENER_EXIT_BOUND);
  EXPECT_TRUE(host_.sink.events().empty());

  // The script sees the file at its next look, 0.05 s apart, and exits with 1.
  ASSERT_TRUE(fs::write_owner_only(release, ""));
  // The reply was used up at the bound, so the child watch sends this failure as an event instead.
  ASSERT_TRUE(run_until([&] { return host_.sink.count(opener::OPENER_FAILED_EVENT) == 1; }));
  EXPECT_EQ(host_.sink.events().front().payload,
            (json::Json{{"url", url},
                        {"error", "No browser could be opened for " + url +
                                      ": xdg-open exited with status 1"}}));
  EXPECT_EQ(host_.sink.events().size(), 1u);
}

// The shell's entry: quick operations answer before route() returns, an update's download
// answers later from the host's worker, and the worker's stop cancels it.
TEST_F(ComponentsTest, RouteAnswersQuickCallsAtOnceAndDownloadsFromTheWorker) {
  std::optional<Result<json::Json>> quick;
  route("plugin:os|family", json::Json::object(), "main", host_,
        [&](Result<json::Json> reply) { quick = std::move(reply); });
  // Set without turning any main context, so the reply was given inside route.
  EXPECT_EQ(quick, std::optional<Result<json::Json>>(json::Json("unix")));
  std::optional<Result<json::Json>> refused;
  // The window is refused before the arguments are read, so no resource with id 1 has to exist,
  // and the empty list below shows that no job was queued.
  route("plugin:updater|download", {{"rid", 1}}, "settings", host_,
        [&](Result<json::Json> reply) { refused = std::move(reply); });
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "Command plugin:updater|download not allowed by ACL");
  EXPECT_TRUE(host_.calls.empty());

  test_support::FakeUpdateServer server;
  auto key = test_support::make_signing_key();
  // 16 bytes every 100 ms: this artifact would take over a minute and a half to arrive.
  server.set_artifact(std::string(16384, 'x'));
  server.set_slow_artifact(true);
  // Offers 2.0.0 for the same platform key as the configuration below, whose current version is
  // 1.0.0, so the check has an update to find.
  server.set_manifest(
      {{"version", "2.0.0"},
       {"platforms", {{"linux-x86_64", {{"url", server.artifact_url()}, {"signature", "c2ln"}}}}}});
  // A release folder: only beside one does a download write its archive.
  std::filesystem::create_directories(home() / "app");
  std::ofstream(home() / "app" / updater::RELEASE_MARKER) << "{}";
  updater::Config config{server.manifest_url(), key.pubkey, "1.0.0", "linux-x86_64",
                         home() / "app"};
  auto update = updater::Updater::build(updater::UpdaterBuilder(config))->check();
  // Two things can go wrong: the check may fail, or it may succeed and find no update.
  ASSERT_TRUE(update && *update) << (update ? "no update" : update.error());
  const auto rid = resources().add(*update);
  // Drops the test's own hold, so the download reaches the update through its rid, as it would for
  // the page.
  update->reset();

  // The reply comes from the worker thread, so a promise carries it over, where the quick calls
  // could write to a plain local.
  std::promise<Result<json::Json>> answer;
  route("plugin:updater|download", {{"rid", rid}, {"event", "progress"}}, "main", host_,
        [&](Result<json::Json> reply) { answer.set_value(std::move(reply)); });
  EXPECT_EQ(host_.calls, std::vector<std::string>{"run_slow"});
  auto pending = answer.get_future();
  // The download has begun (its first progress event) and, the archive coming slowly, is
  // still running.
  ASSERT_TRUE(host_.sink.wait_for("progress", 1));
  // A wait of zero just asks whether the reply is there yet.
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // A chunked reply declares no size.
  EXPECT_EQ(host_.sink.events().front().name, "progress");
  EXPECT_EQ(host_.sink.events().front().payload,
            json::Json({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
  // Plays the part of the shell's shutdown, which requests the same token.
  host_.worker.request_stop();
  // The whole archive would take 16384 / 16 = 1024 steps of 100 ms, about 102 s, so a reply within
  // 30 s means the stop cut the download short.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("cancelled"), std::string::npos) << result.error();
  // The cancelled download leaves the update in the table, so closing its rid still succeeds.
  EXPECT_TRUE(resources().close(rid));
}

TEST_F(ComponentsTest, GrantedOperationsThisBuildDoesNotServeSaySo) {
  // These names pass the table, so the text differs from a refusal. Each then falls to the end of
  // call_granted: window has no branch, check isn't among the slow updater operations, and emit is
  // neither listen nor unlisten.
  EXPECT_EQ(call_main("plugin:window|show").error(), "plugin:window|show is not available");
  EXPECT_EQ(call_main("plugin:updater|check").error(), "plugin:updater|check is not available");
  EXPECT_EQ(call_main("plugin:event|emit", {{"event", "x"}}).error(),
            "plugin:event|emit is not available");
}

}  // namespace
}  // namespace framewell::platform::components
