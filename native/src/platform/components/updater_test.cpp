#include "platform/components/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/fs.h"
#include "support/fake_update_server.h"

namespace framewell::platform::components::updater {
namespace {

namespace fs = std::filesystem;
using test_support::FakeUpdateServer;

using test_support::zip_of;

// The marker every release archive carries at its top.
const std::pair<std::string, std::string> kMarker{std::string(RELEASE_MARKER), "{}"};

std::string read_file(const fs::path& path) {
  return framewell::fs::read_file(path).value_or("");
}

struct RecordingEvents : EventSink {
  void emit(std::string_view name, const json::Json& payload) override {
    {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), payload);
    }
    changed.notify_all();
  }
  // Blocks until an event has come; false after `timeout`.
  bool wait_for_first(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return !events.empty(); });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, json::Json>> events;
};

class UpdaterTest : public testing::Test {
 protected:
  void SetUp() override {
    root =
        fs::temp_directory_path() / ("updater-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    app_dir = root / "Velto";
    fs::create_directories(app_dir);
    std::ofstream(app_dir / "version.txt") << "old";
    std::ofstream(app_dir / RELEASE_MARKER) << "{}";
    key = test_support::make_signing_key();
  }
  void TearDown() override { fs::remove_all(root); }

  // Publishes `archive` signed with `signature` and checks for it, to be installed into
  // `folder` (the application folder unless given).
  std::shared_ptr<PendingUpdate> offer(const std::string& archive, const std::string& signature,
                                       std::optional<fs::path> folder = std::nullopt) {
    server.set_artifact(archive);
    server.set_manifest(
        {{"version", "2.0.0"},
         {"platforms",
          {{"linux-x86_64", {{"url", server.artifact_url()}, {"signature", signature}}}}}});
    Config config{server.manifest_url(), key.pubkey, "1.0.0", "linux-x86_64",
                  folder.value_or(app_dir)};
    auto updater = Updater::build(UpdaterBuilder(config));
    EXPECT_TRUE(updater) << updater.error();
    auto update = updater->check();
    EXPECT_TRUE(update && *update);
    return *update;
  }

  void expect_untouched() {
    EXPECT_EQ(read_file(app_dir / "version.txt"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1)
        << "nothing staged or unpacked next to the application folder";
  }

  FakeUpdateServer server;
  fs::path root;
  fs::path app_dir;
  test_support::SigningKey key;
  RecordingEvents events;
};

TEST_F(UpdaterTest, SignedArchiveInstallsWithProgressEvents) {
  auto archive = zip_of({{"version.txt", "new"}, {"bin/velto", "program"}, kMarker}, root);
  auto update = offer(archive, test_support::sign_detached(key, archive));
  ResourceTable table;
  auto rid = table.add(update);
  auto done =
      call("download_and_install", {{"rid", rid}, {"event", "app-update-download"}}, table, events);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(app_dir / "version.txt"), "new");
  EXPECT_EQ(read_file(app_dir / "bin/velto"), "program");
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  ASSERT_GE(events.events.size(), 3u);
  EXPECT_EQ(events.events.front().first, "app-update-download");
  EXPECT_EQ(events.events.front().second,
            json::Json({{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
  EXPECT_EQ(events.events.back().second, json::Json({{"event", "Finished"}}));
  std::size_t total = 0;
  for (const auto& [name, payload] : events.events) {
    if (payload["event"] == "Progress") total += payload["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, archive.size());

  ASSERT_TRUE(table.close(rid));
  EXPECT_FALSE(table.contains(rid));
}

// Only a folder that carries the release's marker is ever written beside or replaced; for
// anything else every operation is refused before the download, with nothing written
// anywhere (with no folder known, not in the working directory either).
TEST_F(UpdaterTest, InstallsOnlyIntoAReleaseFolder) {
  const fs::path shared = root / "bin";
  fs::create_directories(shared / (std::string(RELEASE_MARKER)));  // a folder, not the file
  std::ofstream(shared / "velto-recorder") << "program";
  std::ofstream(shared / "other-tool") << "someone else's";
  const fs::path working = root / "working";
  fs::create_directories(working / "Velto");
  const fs::path linked = root / "linked";
  fs::create_directories(linked);
  std::ofstream(shared / "marker-elsewhere.json") << "{}";
  fs::create_symlink(shared / "marker-elsewhere.json", linked / RELEASE_MARKER);
  struct Case {
    const char* name;
    fs::path folder;
  };
  const Case cases[] = {
      {"a shared folder whose marker is a folder", shared},
      {"a folder whose marker links to a file elsewhere", linked},
      {"no folder at all", fs::path()},
      {"a relative folder", fs::path("Velto")},
  };
  auto archive = zip_of({{"velto-recorder", "new"}, kMarker}, root);
  const auto signature = test_support::sign_detached(key, archive);
  const fs::path previous_directory = fs::current_path();
  fs::current_path(working);
  for (const auto& [name, folder] : cases) {
    for (const char* operation : {"download", "download_and_install", "install"}) {
      SCOPED_TRACE(std::string(name) + ", " + operation);
      auto update = offer(archive, signature, folder);
      ASSERT_TRUE(update);
      ResourceTable table;
      auto rid = table.add(update);
      auto refused = call(operation, {{"rid", rid}}, table, events);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), NOT_A_RELEASE_FOLDER);
      auto downloaded = update->download(events, "e");
      ASSERT_FALSE(downloaded);
      EXPECT_EQ(downloaded.error(), NOT_A_RELEASE_FOLDER);
      EXPECT_FALSE(update->install());
    }
  }
  fs::current_path(previous_directory);
  EXPECT_TRUE(events.events.empty()) << "a download started";
  EXPECT_EQ(read_file(shared / "other-tool"), "someone else's");
  EXPECT_EQ(read_file(shared / "velto-recorder"), "program");
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 4)
      << "something was staged beside the folders";
  EXPECT_EQ(std::distance(fs::directory_iterator(working), fs::directory_iterator()), 1)
      << "something was staged in the working directory";
}

// An archive without the marker would install a folder that no later update may replace:
// the release is refused whole and the folder stays as it was.
TEST_F(UpdaterTest, AnArchiveWithoutTheReleaseMarkerIsRefused) {
  struct Case {
    const char* name;
    std::vector<test_support::ZipEntry> entries;
  };
  const Case cases[] = {
      {"no marker", {{"version.txt", "new", 0100644}}},
      {"the marker one folder down",
       {{"version.txt", "new", 0100644}, {"Velto/" + std::string(RELEASE_MARKER), "{}", 0100644}}},
      {"the marker as a folder",
       {{"version.txt", "new", 0100644}, {std::string(RELEASE_MARKER) + "/", "", 040755}}},
  };
  for (const auto& [name, entries] : cases) {
    SCOPED_TRACE(name);
    auto archive = test_support::zip_with_modes(entries, root);
    ResourceTable table;
    auto rid = table.add(offer(archive, test_support::sign_detached(key, archive)));
    auto refused = call("download_and_install", {{"rid", rid}, {"event", "e"}}, table, events);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), NOT_A_RELEASE_ARCHIVE);
    ASSERT_TRUE(table.close(rid));  // the page lets go of the record: the download goes too
    expect_untouched();
    EXPECT_TRUE(check_release_folder(app_dir));
  }
}

TEST_F(UpdaterTest, TamperedArchiveOrSignatureIsRefusedBeforeUnpacking) {
  auto archive = zip_of({{"version.txt", "new"}}, root);
  auto signature = test_support::sign_detached(key, archive);
  auto flipped = archive;
  flipped[flipped.size() / 2] ^= 0x01;
  auto other_key = test_support::make_signing_key();
  struct Case {
    std::string name;
    std::string archive;
    std::string signature;
  };
  const Case cases[] = {
      {"flipped archive byte", flipped, signature},
      {"signature by another key", archive, test_support::sign_detached(other_key, archive)},
      {"garbage signature", archive, "bm90IGEgc2lnbmF0dXJl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceTable table;
    auto rid = table.add(offer(c.archive, c.signature));
    auto done = call("download_and_install", {{"rid", rid}, {"event", "e"}}, table, events);
    ASSERT_FALSE(done);
    expect_untouched();
    auto install = call("install", {{"rid", rid}}, table, events);
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error(), "Update has not been downloaded");
    expect_untouched();
  }
}

TEST_F(UpdaterTest, ArchiveEntryLeavingTheFolderIsRefused) {
  auto archive_file = staged_archive_path(app_dir);
  std::ofstream(archive_file, std::ios::binary) << zip_of({{"../escaped.txt", "x"}, kMarker}, root);
  auto result = replace_folder(archive_file, app_dir);
  fs::remove(archive_file);
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(root / "escaped.txt"));
  expect_untouched();
}

TEST_F(UpdaterTest, EntriesAreRegularFilesOnlyWritableByTheOwner) {
  const mode_t previous_umask = ::umask(0);
  struct Case {
    const char* name;
    unsigned unix_mode;
    unsigned installed;
  };
  const Case cases[] = {
      {"executable for everyone", 0100777, 0755},
      {"writable for everyone", 0100666, 0644},
      {"set-user-id", 0104755, 0755},
      {"no mode recorded", 0, 0644},
  };
  std::vector<test_support::ZipEntry> entries{{kMarker.first, kMarker.second, 0100644}};
  for (const Case& c : cases) entries.push_back({c.name, "x", c.unix_mode});
  auto archive_file = staged_archive_path(app_dir);
  std::ofstream(archive_file, std::ios::binary) << test_support::zip_with_modes(entries, root);
  auto installed = replace_folder(archive_file, app_dir);
  ASSERT_TRUE(installed) << installed.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat info {};
    ASSERT_EQ(::lstat((app_dir / c.name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, c.installed);
  }

  // A link could point the new folder anywhere: the release is refused whole.
  std::ofstream(archive_file, std::ios::binary)
      << test_support::zip_with_modes({{"version.txt", "new", 0100644},
                                       {kMarker.first, kMarker.second, 0100644},
                                       {"bin/passwd", "/etc/passwd", 0120777}},
                                      root);
  auto refused = replace_folder(archive_file, app_dir);
  fs::remove(archive_file);
  ::umask(previous_umask);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Update archive entry \"bin/passwd\" is a symbolic link; releases hold none");
  EXPECT_FALSE(fs::exists(app_dir / "version.txt"));
}

TEST_F(UpdaterTest, ClosingTheRecordCancelsADownloadPromptly) {
  // Bytes that do not compress: the archive is about 8 KiB, which the slow server (16 bytes
  // every 100 ms) takes close to a minute to send.
  std::string noise(8192, '\0');
  std::mt19937 random(7);
  for (char& byte : noise) byte = static_cast<char>(random());
  auto archive = zip_of({{"version.txt", noise}}, root);
  ASSERT_GT(archive.size(), 8192u);
  auto update = offer(archive, test_support::sign_detached(key, archive));
  server.set_slow_artifact(true);
  ResourceTable table;
  auto rid = table.add(update);
  update.reset();
  auto download = std::async(std::launch::async, [&] {
    return call("download", {{"rid", rid}, {"event", "e"}}, table, events);
  });
  // Closed while the download runs: once it has begun (its first progress event).
  ASSERT_TRUE(events.wait_for_first(std::chrono::seconds(30)));
  auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(table.close(rid));
  // Well before the whole archive could have arrived.
  ASSERT_EQ(download.wait_for(std::chrono::seconds(25)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, std::chrono::seconds(25));
  auto result = download.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("cancelled"), std::string::npos) << result.error();
  expect_untouched();
}

// A server that never stops sending: the download ends at the archive limit, with nothing
// kept in memory or left beside the application folder.
TEST_F(UpdaterTest, AnArchiveThatNeverEndsStopsAtTheLimit) {
  auto archive = zip_of({{"version.txt", "new"}}, root);
  server.set_artifact(archive);
  server.set_manifest({{"version", "2.0.0"},
                       {"platforms",
                        {{"linux-x86_64",
                          {{"url", server.artifact_url()},
                           {"signature", test_support::sign_detached(key, archive)}}}}}});
  Config config{server.manifest_url(), key.pubkey, "1.0.0", "linux-x86_64", app_dir};
  config.max_archive_bytes = 4 * 1024 * 1024;
  auto updater = Updater::build(UpdaterBuilder(config));
  ASSERT_TRUE(updater);
  auto update = updater->check();
  ASSERT_TRUE(update && *update);
  server.set_endless_artifact(true);

  ResourceTable table;
  auto rid = table.add(*update);
  update->reset();
  auto done = call("download_and_install", {{"rid", rid}, {"event", "e"}}, table, events);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Update download failed: error reading response body: the reply body is larger than "
            "4194304 bytes");
  expect_untouched();
  ASSERT_TRUE(table.close(rid));
}

TEST_F(UpdaterTest, CheckTimesOutWhenTheServerDoesNotAnswer) {
  server.set_hold_manifest(true);
  Config config{server.manifest_url(), key.pubkey, "1.0.0", "linux-x86_64", app_dir};
  UpdaterBuilder builder(config);
  builder.timeout(std::chrono::milliseconds(300));
  auto updater = Updater::build(builder);
  ASSERT_TRUE(updater);
  auto started = std::chrono::steady_clock::now();
  auto result = updater->check();
  ASSERT_FALSE(result);
  // The builder's limit, not its 30-second default: the server never answers.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_NE(result.error().find("Update check failed"), std::string::npos);
}

TEST(UpdaterBuilderHeaders, RefusesHeadersThatCannotTravel) {
  UpdaterBuilder builder(Config{});
  EXPECT_TRUE(builder.header("Cache-Control", "no-cache"));
  EXPECT_FALSE(builder.header("Bad Name", "x"));
  EXPECT_FALSE(builder.header("X-Split", "a\r\nInjected: yes"));
}

}  // namespace
}  // namespace framewell::platform::components::updater
