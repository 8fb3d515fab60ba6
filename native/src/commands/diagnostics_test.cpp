#include "commands/diagnostics.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/files/fs.h"
#include "base/ids.h"
#include "diagnostics/phases.h"
#include "support/fake_workspace_server.h"
#include "support/recording_event_sink.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_engine_services.h"
#include "sync/engine/state.h"

namespace framewell::commands::diagnostics {
namespace {

using framewell::sync::SyncManager;
using test_support::FakeWorkspaceServer;
using test_support::ScriptedReply;
using namespace std::chrono_literals;

constexpr std::string_view kUploadUrlPath = "/api/framewell/diagnostics/upload-url";

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// A home with an engine folder and a log, the temporary folder moved inside it, and the
// three managed states the command takes.
class DiagnosticsCommandTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home() / ".screenpipe" / "data");
    ASSERT_TRUE(fs::write_owner_only(home() / ".screenpipe" / "data" / "stop.json", "{}"));

    framewell::sync::types::PersistedSyncState persisted;
    persisted.machine_id = "machine-7";
    sync_ = SyncManager::with_runtime(std::move(persisted), {}, parts_.services());
    sync_->engine->app_handle.set(framewell::sync::AppHandle{events_});
    screenpipe::SupervisorServices services;
    services.config.port = 9;  // nothing listens: the live calls fail at once
    screenpipe_ = screenpipe::Manager::with_runtime({}, false, std::move(services));
    dependencies_ = std::make_shared<runtime::DependencyState>(runtime::RecorderRuntimePaths{});
  }
  // A phase's worker may still be ending after the command answered; it is joined before
  // the members go and TMPDIR is put back.
  void TearDown() override { framewell::diagnostics::PhaseWorkers::shared().join_all(); }

  Result<json::Json> command(std::string url, PhaseLimits limits = {}) {
    json::Json arguments = {{"recordingSystemUrl", std::move(url)}, {"apiKey", "api-key-1"}};
    return upload_diagnostics_bundle(arguments, sync_, screenpipe_, dependencies_, events_, limits);
  }
  void answer_with_address(std::string_view signed_headers = "host") {
    json::Json reply = {
        {"upload_url", server_.signed_upload_url("diagnostics/b.zip", signed_headers)},
        {"object_key", "diagnostics/b.zip"}};
    server_.enqueue_reply(kUploadUrlPath, ScriptedReply::json(200, reply.dump()));
  }
  bool temp_is_empty() const { return std::filesystem::is_empty(temp_); }

  static std::filesystem::path made_folder(std::filesystem::path folder) {
    std::filesystem::create_directories(folder);
    return folder;
  }

  // Before every member that starts a thread: TMPDIR is set before their threads start and
  // put back after they stop, since the environment must not change while another thread
  // may read it.
  std::filesystem::path temp_ = made_folder(home() / "tmp");
  support::ScopedEnv tmpdir_{"TMPDIR", temp_.string()};
  FakeWorkspaceServer server_;
  support::TestEngineParts parts_;
  std::shared_ptr<support::RecordingEventSink> events_ =
      std::make_shared<support::RecordingEventSink>();
  std::shared_ptr<SyncManager> sync_;
  std::shared_ptr<screenpipe::Manager> screenpipe_;
  std::shared_ptr<runtime::DependencyState> dependencies_;
};

TEST_F(DiagnosticsCommandTest, TheWholeCommandUploadsTheAnnouncedArchiveWithProgress) {
  answer_with_address();
  auto reply = command(server_.base_url());
  ASSERT_TRUE(reply) << reply.error();

  auto requests = server_.requests_to(kUploadUrlPath);
  ASSERT_EQ(requests.size(), 1u);
  auto announced = json::Json::parse(requests[0].body);
  EXPECT_EQ(*reply, announced["bundle_id"]);
  EXPECT_EQ(announced["content_type"], "application/zip");
  EXPECT_EQ(announced["machine_id"], "machine-7");
  auto stored = server_.stored_object("diagnostics/b.zip");
  ASSERT_TRUE(stored);
  EXPECT_EQ(announced["size_bytes"], stored->size());
  EXPECT_EQ(announced["sha256"], ids::sha256_hex(*stored));

  auto emitted = events_->events();
  std::vector<json::Json> progress;
  for (const auto& event : emitted)
    if (event.name == "diagnostics-upload-progress") progress.push_back(event.payload);
  ASSERT_FALSE(progress.empty());
  EXPECT_LE(progress.size(), 101u);
  EXPECT_EQ(progress.back()["uploaded_bytes"], stored->size());
  EXPECT_EQ(progress.back()["total_bytes"], stored->size());

  // The uploaded archive holds the five documents in order and the manifest last.
  auto copy = home() / "uploaded.zip";
  ASSERT_TRUE(fs::write_owner_only(copy, *stored));
  EXPECT_NE(run("unzip -t -q " + copy.string()).find("No errors"), std::string::npos);
  std::string names = run("unzip -Z1 " + copy.string());
  EXPECT_EQ(names.rfind("recorder-state.json\nsync-diagnostics.json\nscreenpipe-health.json\n"
                        "runtime.json\nsystem.json\n",
                        0),
            0u)
      << names;
  EXPECT_TRUE(names.ends_with("manifest.json\n")) << names;
  auto manifest = json::Json::parse(run("unzip -p " + copy.string() + " manifest.json"));
  EXPECT_EQ(manifest["machine_id"], "machine-7");
  EXPECT_EQ(manifest["bundle_id"], *reply);
  auto system = json::Json::parse(run("unzip -p " + copy.string() + " system.json"));
  EXPECT_EQ(system["data_dir"], (home() / ".screenpipe").string());
  EXPECT_TRUE(system["disks"].is_array());
  EXPECT_TRUE(system["recorder_pid"].is_number_unsigned());
  auto recorder = json::Json::parse(run("unzip -p " + copy.string() + " recorder-state.json"));
  EXPECT_EQ(recorder["dependency_status"], "Checking");
  EXPECT_TRUE(recorder["screenpipe"]["live_health"].contains("Err"));
  EXPECT_EQ(recorder["screenpipe"]["status"], "Stopped");

  EXPECT_TRUE(temp_is_empty());
}

TEST_F(DiagnosticsCommandTest, FailuresNameTheirPhaseAndLeaveNoArchive) {
  answer_with_address("host;x-goog-meta-missing");  // storage answers 403
  auto expired = command(server_.base_url());
  ASSERT_FALSE(expired);
  EXPECT_NE(
      expired.error().find("failed during archive upload: SIGNED_UPLOAD_EXPIRED (Diagnostics, 403"),
      std::string::npos)
      << expired.error();
  EXPECT_TRUE(temp_is_empty());

  auto refused = command("ftp://example.com");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Diagnostics bundle "));
  EXPECT_TRUE(refused.error().ends_with(
      " failed during upload authentication: Workspace URL must use HTTP or HTTPS"))
      << refused.error();
  EXPECT_TRUE(temp_is_empty());

  auto missing =
      upload_diagnostics_bundle(json::Json::object(), sync_, screenpipe_, dependencies_, events_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("recordingSystemUrl"), std::string::npos);
}

TEST_F(DiagnosticsCommandTest, AHeldSupervisorCellEndsStateCollectionAtItsLimit) {
  // Another task holds the supervisor's last-health cell for longer than the phase may take.
  std::optional held(screenpipe_->last_health_detail.lock());
  PhaseLimits limits;
  limits.state = 300ms;
  const auto began = std::chrono::steady_clock::now();
  auto answer = std::async(std::launch::async, [&] { return command(server_.base_url(), limits); });
  // The cell stays held until the command answers or this wait gives up.
  const bool answered = answer.wait_for(limits.state + 60s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - began;
  held.reset();
  ASSERT_TRUE(answered) << "the command waited for the held cell";
  EXPECT_LT(took, limits.state + 30s);

  auto reply = answer.get();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(
      reply.error().ends_with(" failed during state collection: timed out; retry diagnostics"))
      << reply.error();
  EXPECT_TRUE(server_.requests_to(kUploadUrlPath).empty());
  EXPECT_TRUE(temp_is_empty());
  // The late reader ends once the cell is free; its result goes nowhere.
  framewell::diagnostics::PhaseWorkers::shared().join_all();
  EXPECT_EQ(framewell::diagnostics::PhaseWorkers::shared().running(), 0u);
}

}  // namespace
}  // namespace framewell::commands::diagnostics
