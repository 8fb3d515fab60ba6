// The update path as the running program takes it: the page's check command against a
// loopback manifest server, the pending record it leaves in the resource table, then the
// download and install routed to a worker thread, as the shell routes the page's calls.
// The release folders and update archives of the last tests are laid out by the build's
// release step.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "commands/updates.h"
#include "platform/components/components.h"
#include "platform/components/resources.h"
#include "support/fake_update_server.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"
#include "threads/executor.h"

namespace framewell {
namespace {

namespace fs = std::filesystem;
namespace updater = platform::components::updater;

// The shell's host as far as updates need it: events to the page and an owned worker.
class WorkerHost final : public platform::components::ComponentHost {
 public:
  Result<std::uint64_t> listen(std::string_view, std::string_view) override { return 1; }
  Result<void> unlisten(std::string_view, std::uint64_t) override { return {}; }
  void exit(int) override {}
  Result<void> restart() override { return {}; }
  platform::EventSink& events() override { return sink; }
  void run_slow(SlowJob job) override { worker.post("update", std::move(job)); }

  support::RecordingEventSink sink;
  threads::Executor worker{"updater-test"};
};

using test_support::zip_of;

std::string read_file(const fs::path& path) {
  return framewell::fs::read_file(path).value_or("");
}

// The exit status of `argv`, run as a child process.
int run_command(std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the stand-in program of `version` holds: a release folder's program is copied as
// given, and a small one keeps the archives small.
std::string program_of(const std::string& version) {
  return "#!/bin/sh\necho velto-recorder " + version + "\n";
}

bool executable(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

class UpdateEndToEnd : public support::TempHomeTest {
 protected:
  void SetUp() override {
    app_dir = home() / "opt" / "Velto";
    fs::create_directories(app_dir);
    std::ofstream(app_dir / "velto-recorder") << "old program";
    std::ofstream(app_dir / updater::RELEASE_MARKER) << R"({"version": "11.4.0"})";
  }

  updater::Config config(const std::string& running = "11.4.0") const {
    return {server.manifest_url(), key.pubkey, running, "linux-x86_64", app_dir};
  }

  void publish(const std::string& archive, const std::string& signature,
               const std::string& version = "11.5.0") {
    server.set_artifact(archive);
    server.set_manifest(
        {{"version", version},
         {"notes", "Faster sync"},
         {"platforms",
          {{"linux-x86_64", {{"url", server.artifact_url()}, {"signature", signature}}}}}});
  }

  // The build's release step: `folder` laid out for `version` with the stand-in program
  // and a small engine runtime, and its update archive written to `archive` when given.
  // Returns the step's exit status.
  int lay_out_release(const std::string& version, const fs::path& folder,
                      const fs::path& archive = {}) {
    const fs::path inputs = home() / "release-inputs" / version;
    fs::create_directories(inputs / "runtime");
    std::ofstream(inputs / "velto-recorder") << program_of(version);
    for (const char* tool : {"screenpipe", "ffmpeg", "ffprobe"}) {
      std::ofstream(inputs / "runtime" / tool) << "#!/bin/sh\n";
      fs::permissions(inputs / "runtime" / tool,
                      fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec);
    }
    std::vector<std::string> command{FRAMEWELL_CMAKE,
                                     "-DPROGRAM=" + (inputs / "velto-recorder").string(),
                                     "-DVERSION=" + version,
                                     "-DPLATFORM=linux-x86_64",
                                     "-DFOLDER=" + folder.string(),
                                     "-DENGINE_RUNTIME=" + (inputs / "runtime").string()};
    if (!archive.empty()) command.push_back("-DARCHIVE=" + archive.string());
    command.insert(command.end(), {"-P", FRAMEWELL_RELEASE_SCRIPT});
    return run_command(std::move(command));
  }

  // The page's install: the check's record, downloaded and installed on the worker.
  Result<json::Json> check_and_install(const std::string& running = "11.4.0") {
    auto checked = commands::updater::check_app_update(config(running), false,
                                                       platform::components::resources());
    if (!checked) return checked;
    EXPECT_FALSE(checked->is_null());
    const auto rid = (*checked)["rid"].get<std::uint32_t>();
    std::promise<Result<json::Json>> replied;
    platform::components::route("plugin:updater|download_and_install",
                                {{"rid", rid}, {"event", "update-progress"}}, "main", host,
                                [&](Result<json::Json> reply) { replied.set_value(reply); });
    auto answer = replied.get_future();
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto result = answer.get();
    EXPECT_TRUE(platform::components::resources().close(rid));
    return result;
  }

  test_support::FakeUpdateServer server;
  test_support::SigningKey key = test_support::make_signing_key();
  fs::path app_dir;
  WorkerHost host;
};

TEST_F(UpdateEndToEnd, ASignedReleaseInstallsAndAFlippedByteReplacesNothing) {
  auto archive = zip_of({{"velto-recorder", "new program"},
                         {"VERSION", "11.5.0"},
                         {std::string(updater::RELEASE_MARKER),
                          R"({"product": "velto-recorder", "version": "11.5.0",)"
                          R"( "platform": "linux-x86_64"})"}},
                        home());
  auto signature = test_support::sign_detached(key, archive);

  auto flipped = archive;
  flipped[flipped.size() / 3] ^= 0x01;
  publish(flipped, signature);
  auto refused = check_and_install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Update signature does not verify; the update was refused");
  EXPECT_EQ(read_file(app_dir / "velto-recorder"), "old program");
  EXPECT_FALSE(fs::exists(app_dir / "VERSION"));
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir.parent_path()), fs::directory_iterator()),
            1)
      << "nothing staged beside the application folder";

  publish(archive, signature);
  auto installed = check_and_install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_file(app_dir / "velto-recorder"), "new program");
  EXPECT_EQ(read_file(app_dir / "VERSION"), "11.5.0");
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir.parent_path()), fs::directory_iterator()),
            1);
  auto events = host.sink.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "update-progress");
  EXPECT_EQ(events.back().payload, json::Json({{"event", "Finished"}}));
}

// A copy of the program put into a folder it shares with other programs (no release marker
// beside it): the page's install is refused with its text and nothing there changes.
TEST_F(UpdateEndToEnd, AnInstallIntoASharedFolderChangesNothing) {
  app_dir = home() / ".local" / "bin";
  fs::create_directories(app_dir);
  std::ofstream(app_dir / "velto-recorder") << "old program";
  std::ofstream(app_dir / "other-tool") << "another program";
  auto archive = zip_of({{"velto-recorder", "new program"}}, home());
  publish(archive, test_support::sign_detached(key, archive));

  auto refused = check_and_install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This copy was not installed from a release folder; updates are off");
  EXPECT_EQ(read_file(app_dir / "velto-recorder"), "old program");
  EXPECT_EQ(read_file(app_dir / "other-tool"), "another program");
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir), fs::directory_iterator()), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir.parent_path()), fs::directory_iterator()),
            1)
      << "nothing staged beside the shared folder";
}

// A folder laid out by the build's release step is one that updates replace, and the
// update archives that step makes leave it one: it updates, then updates again. An archive
// without the release marker, or an older release offered as a newer one, is refused and
// leaves the folder as it was.
TEST_F(UpdateEndToEnd, AFolderLaidOutByTheReleaseStepUpdatesThenUpdatesAgain) {
  app_dir = home() / "Applications" / "velto-recorder";
  ASSERT_EQ(lay_out_release("11.4.0", app_dir), 0);
  ASSERT_TRUE(updater::check_release_folder(app_dir));

  std::string running = "11.4.0";
  for (const std::string version : {"11.5.0", "11.6.0"}) {
    SCOPED_TRACE(version);
    const fs::path archive = home() / ("velto-recorder-" + version + ".zip");
    ASSERT_EQ(lay_out_release(version, home() / "laid-out" / version, archive), 0);
    const std::string bytes = read_file(archive);
    publish(bytes, test_support::sign_detached(key, bytes), version);
    auto installed = check_and_install(running);
    ASSERT_TRUE(installed) << installed.error();
    running = version;

    EXPECT_TRUE(updater::check_release_folder(app_dir));
    EXPECT_EQ(read_file(app_dir / "velto-recorder"), program_of(version));
    const auto marker =
        json::parse(read_file(app_dir / updater::RELEASE_MARKER)).value_or(json::Json::object());
    EXPECT_EQ(marker.value("version", ""), version);
    EXPECT_TRUE(executable(app_dir / "velto-recorder"));
    EXPECT_TRUE(executable(app_dir / "screenpipe-runtime" / "screenpipe"));
    EXPECT_EQ(
        std::distance(fs::directory_iterator(app_dir.parent_path()), fs::directory_iterator()), 1)
        << "something was left beside the release folder";
  }

  const auto bare = zip_of({{"velto-recorder", program_of("11.7.0")}}, home());
  publish(bare, test_support::sign_detached(key, bare), "11.7.0");
  auto refused = check_and_install(running);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), updater::NOT_A_RELEASE_ARCHIVE);
  EXPECT_TRUE(updater::check_release_folder(app_dir));
  EXPECT_EQ(read_file(app_dir / "velto-recorder"), program_of("11.6.0"));

  // The older release, genuinely signed, offered under a newer number: its own marker says
  // what it is, and it never goes back in.
  const std::string older = read_file(home() / "velto-recorder-11.5.0.zip");
  publish(older, test_support::sign_detached(key, older), "11.7.0");
  auto rolled_back = check_and_install(running);
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(rolled_back.error(),
            "Update archive's velto-recorder-release.json says version \"11.5.0\", not the "
            "offered 11.7.0; the release was refused");
  EXPECT_EQ(read_file(app_dir / "velto-recorder"), program_of("11.6.0"));
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir.parent_path()), fs::directory_iterator()),
            1);
}

// The release step writes a folder whole; one that holds other files and no release marker
// (a shared folder named by mistake) is refused and left as it was.
TEST_F(UpdateEndToEnd, TheReleaseStepLeavesAFolderThatIsNoReleaseAlone) {
  const fs::path shared = home() / ".local" / "bin";
  fs::create_directories(shared);
  std::ofstream(shared / "other-tool") << "another program";
  EXPECT_NE(lay_out_release("11.4.0", shared), 0);
  EXPECT_EQ(read_file(shared / "other-tool"), "another program");
  EXPECT_FALSE(fs::exists(shared / updater::RELEASE_MARKER));
}

// A manifest server that accepts the connection and never answers: the check gives up after
// its 30 seconds with the component's time-out text, and adds no record.
TEST_F(UpdateEndToEnd, ACheckThatGetsNoAnswerEndsAfterThirtySeconds) {
  server.set_hold_manifest(true);
  platform::components::ResourceTable table;
  const auto started = std::chrono::steady_clock::now();
  auto result = commands::updater::check_app_update(config(), false, table);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Update check failed: ")) << result.error();
  // Its own 30 s, not the client's two-minute stall limit (a held reply sends nothing).
  EXPECT_GE(waited, std::chrono::milliseconds(29'500));
  EXPECT_LT(waited, std::chrono::seconds(60));
  EXPECT_FALSE(table.contains(1));
}

}  // namespace
}  // namespace framewell
