/*
 * Runs the updater end to end against a fake update server, with real zip archives and signatures
 * made on the spot, and checks what ends up on disk. The usual path is that offer() publishes an
 * archive and checks for it, the pending update goes into a ResourceTable, and call() runs a
 * command on it by its rid. Other tests skip the server and hand an archive file straight to
 * replace_folder. The fixture gives each test its own temporary root holding one installed
 * release, so a refusal is proved by that folder being unchanged and alone in root. Version
 * comparison and header checks need no fixture and stand as plain tests.
 */
#include "platform/components/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "base/files/fs.h"
#include "support/fake_update_server.h"

namespace framewell::platform::components::updater {
namespace {

namespace fs = std::filesystem;
using test_support::FakeUpdateServer;

using test_support::zip_of;

// What the release step writes at the top of every release folder and archive.
std::string marker_of(const std::string& version, const std::string& product = "velto-recorder",
                      const std::string& platform = "linux-x86_64") {
  // The defaults describe the release these tests accept, so a case can make one part wrong, such
  // as the platform, and be refused for that part alone.
  return json::Json{{"product", product}, {"version", version}, {"platform", platform}}.dump();
}

// The marker of the release the tests offer by default: 2.0.0 over a running 1.0.0.
const std::pair<std::string, std::string> kMarker{std::string(RELEASE_MARKER), marker_of("2.0.0")};
// Matches kMarker and the defaults of offer(): version 2.0.0 for linux-x86_64 over a running
// 1.0.0. Tests that call replace_folder directly pass it in place of what a manifest and a Config
// would supply.
const ExpectedRelease kExpected{"2.0.0", "linux-x86_64", "1.0.0"};

// A file that is missing or unreadable reads as empty, so a comparison with the expected text
// fails with a message instead of stopping the test.
std::string read_file(const fs::path& path) {
  return framewell::fs::read_file(path).value_or("");
}

// Keeps events in the order they were emitted. The lock matters where a download runs on another
// thread; tests read `events` without it only after the command has returned.
struct RecordingEvents : EventSink {
  void emit(std::string_view name, const json::Json& payload) override {
    {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(name), payload);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a mutex
    // still held here.
    changed.notify_all();
  }
  // Blocks until an event has come; false after `timeout`.
  bool wait_for_first(std::chrono::seconds timeout) {
    // The predicate is tested before the first wait, so an event that came earlier returns true at
    // once, and a spurious wakeup goes back to waiting for the time left.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return !events.empty(); });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, json::Json>> events;
};

// GoogleTest builds a new fixture object for each test, so the server, key and recorded events are
// not carried from one test to the next.
class UpdaterTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test name keeps the
    // tests of one process apart. Clearing the path first removes what an interrupted run with the
    // same id may have left.
    root =
        fs::temp_directory_path() / ("updater-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    app_dir = root / "Velto";
    fs::create_directories(app_dir);
    // The text "old" is what expect_untouched() looks for, and the marker beside it is what lets
    // the updater accept this folder as a release folder.
    std::ofstream(app_dir / "version.txt") << "old";
    std::ofstream(app_dir / RELEASE_MARKER) << "{}";
    key = test_support::make_signing_key();
  }
  void TearDown() override { fs::remove_all(root); }

  // Publishes `archive` signed with `signature` and checks for it, to be installed into
  // `folder` (the application folder unless given).
  std::shared_ptr<PendingUpdate> offer(const std::string& archive, const std::string& signature,
                                       std::optional<fs::path> folder = std::nullopt,
                                       const std::string& version = "2.0.0",
                                       const std::string& running = "1.0.0",
                                       VersionComparator comparator = {}) {
    server.set_artifact(archive);
    server.set_manifest(
        {{"version", version},
         {"platforms",
          {{"linux-x86_64", {{"url", server.artifact_url()}, {"signature", signature}}}}}});
    // The public half of the fixture's key goes into the configuration, so an archive signed with
    // a different key fails verification.
    Config config{server.manifest_url(), key.pubkey, running, "linux-x86_64",
                  folder.value_or(app_dir)};
    UpdaterBuilder builder(config);
    // An empty comparator leaves the builder's own rule in place. A test passes one to have a
    // version offered that is not newer than the running one.
    if (comparator) builder.version_comparator(std::move(comparator));
    auto updater = Updater::build(builder);
    EXPECT_TRUE(updater) << updater.error();
    auto update = updater->check();
    // Two layers: `update` tells whether the check itself worked, `*update` whether it found a
    // release to offer.
    EXPECT_TRUE(update && *update);
    return *update;
  }

  // Root must hold exactly one entry, the application folder. A test that puts its own archive or
  // folders in root has to remove them before calling this, or the count is off.
  void expect_untouched() {
    EXPECT_EQ(read_file(app_dir / "version.txt"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1)
        << "nothing staged or unpacked next to the application folder";
  }

  FakeUpdateServer server;
  fs::path root;
  fs::path app_dir;
  test_support::SigningKey key;
  // Nothing clears this between the cases of a table-driven test, so the events of all its cases
  // pile up here.
  RecordingEvents events;
};

TEST_F(UpdaterTest, SignedArchiveInstallsWithProgressEvents) {
  // The marker has to be in the archive: a correctly signed archive without it is refused.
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

  // At least one each of Started, Progress and Finished. The number of Progress events depends on
  // how the body is split up on arrival, so only the minimum is fixed.
  ASSERT_GE(events.events.size(), 3u);
  EXPECT_EQ(events.events.front().first, "app-update-download");
  EXPECT_EQ(events.events.front().second,
            json::Json({{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
  EXPECT_EQ(events.events.back().second, json::Json({{"event", "Finished"}}));
  // The chunk lengths must add up to the archive's size: a page that sums them reaches
  // contentLength exactly, with no byte missed or counted twice.
  std::size_t total = 0;
  for (const auto& [name, payload] : events.events) {
    if (payload["event"] == "Progress") total += payload["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, archive.size());

  // Installing does not take the record out of the table; the close still finds it here, and that
  // is what ends it.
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
  // A folder named Velto exists under the working directory, so the relative case below could
  // resolve to a real folder once the directory is changed.
  const fs::path working = root / "working";
  fs::create_directories(working / "Velto");
  const fs::path linked = root / "linked";
  fs::create_directories(linked);
  // The link leads to a regular file with the same content as the application folder's marker, so
  // being a link is the one thing wrong with it.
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
  // The working directory is shared by the whole process, so the old one is kept to be put back
  // after the loop.
  const fs::path previous_directory = fs::current_path();
  fs::current_path(working);
  for (const auto& [name, folder] : cases) {
    // Each operation gets a fresh offer and table, so no refusal can come from the state an
    // earlier one left.
    for (const char* operation : {"download", "download_and_install", "install"}) {
      SCOPED_TRACE(std::string(name) + ", " + operation);
      auto update = offer(archive, signature, folder);
      ASSERT_TRUE(update);
      ResourceTable table;
      auto rid = table.add(update);
      auto refused = call(operation, {{"rid", rid}}, table, events);
      ASSERT_FALSE(refused);
      // For "install" nothing has been downloaded yet, so getting this message also shows that the
      // folder is checked before the missing download is reported.
      EXPECT_EQ(refused.error(), NOT_A_RELEASE_FOLDER);
      // The same refusal must come from the update's own methods, not just from the command layer
      // above them.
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
  // The four are Velto, bin, working and linked, all made by the test; a fifth would be something
  // the updater staged.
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
  // The modes are octal Unix ones: 0100644 is a regular file, 040755 a folder. The marker counts
  // only as a regular file at the top of the archive, so the right name one level down or on a
  // folder is refused as well.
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
    // The running release keeps its marker after the refusal, so a later, correct update can still
    // replace the folder.
    EXPECT_TRUE(check_release_folder(app_dir));
  }
}

TEST_F(UpdaterTest, TamperedArchiveOrSignatureIsRefusedBeforeUnpacking) {
  auto archive = zip_of({{"version.txt", "new"}}, root);
  auto signature = test_support::sign_detached(key, archive);
  auto flipped = archive;
  // Flips the lowest bit of the middle byte. The length stays the same, so a size check alone
  // would not notice.
  flipped[flipped.size() / 2] ^= 0x01;
  auto other_key = test_support::make_signing_key();
  struct Case {
    std::string name;
    std::string archive;
    std::string signature;
  };
  // Each case breaks one side: the archive no longer fits its signature, the signature comes from
  // a key the configuration does not hold, or the signature is not one at all.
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
    // The record is still open here, so the refused bytes must already be gone from beside the
    // application folder, not merely once the record is closed.
    expect_untouched();
    // A refused archive must not count as downloaded: otherwise a second command could install
    // what the first one turned down.
    auto install = call("install", {{"rid", rid}}, table, events);
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error(), "Update has not been downloaded");
    expect_untouched();
  }
}

TEST_F(UpdaterTest, ArchiveEntryLeavingTheFolderIsRefused) {
  auto archive_file = staged_archive_path(app_dir);
  // The archive carries a valid marker, so its absence cannot be the reason for the refusal.
  // Unpacked in a folder directly under root, "../escaped.txt" would land at root/escaped.txt,
  // which is the path looked for below.
  std::ofstream(archive_file, std::ios::binary) << zip_of({{"../escaped.txt", "x"}, kMarker}, root);
  auto result = replace_folder(archive_file, app_dir, kExpected);
  // Removed by the test itself, before expect_untouched() counts what is in root.
  fs::remove(archive_file);
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(root / "escaped.txt"));
  expect_untouched();
}

// The modes of everything an install leaves, whatever umask the agent was started with: the
// install runs in a child process whose umask is 000 (the test's own stays as it was).
TEST_F(UpdaterTest, UnderUmaskZeroNothingInstalledIsWritableByOthers) {
  struct Case {
    const char* name;
    unsigned unix_mode;
    unsigned installed;
  };
  // Write access for group and others and the special bits are dropped, so 0100777 becomes 0755,
  // 0100666 becomes 0644 and 0104755 becomes 0755. Tighter modes stay, as 040700 does, but a
  // folder regains its owner's write bit: 040555 becomes 0755, since nothing can be added to or
  // removed from a folder its owner cannot write. With no mode recorded a file gets 0644, and a
  // folder that exists only as a parent gets 0755.
  const Case cases[] = {
      {"executable for everyone", 0100777, 0755},
      {"writable for everyone", 0100666, 0644},
      {"set-user-id", 0104755, 0755},
      {"no mode recorded", 0, 0644},
      {"runtime/", 040777, 0755},
      {"private/", 040700, 0700},
      {"no write for the owner/", 040555, 0755},
      {"runtime/bin/screenpipe", 0100777, 0755},
      {"implicit/parent/file", 0100644, 0644},
      {"implicit", 0, 0755},
      {"implicit/parent", 0, 0755},
  };
  // The marker goes in first because replace_folder refuses an archive without it, whatever the
  // modes of the rest.
  std::vector<test_support::ZipEntry> entries{{kMarker.first, kMarker.second, 0100644}};
  for (const Case& c : cases) {
    // The two implicit folders are parents of an entry, not entries of their own.
    if (std::string_view(c.name).starts_with("implicit") && c.unix_mode == 0) continue;
    entries.push_back({c.name, "x", c.unix_mode});
  }
  auto archive_file = root / "archive.zip";
  std::ofstream(archive_file, std::ios::binary) << test_support::zip_with_modes(entries, root);
  // A folder open to everyone keeps its owner's bits, and loses the others' write.
  fs::permissions(app_dir, fs::perms::all);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code alone. It leaves by _exit, which skips exit handlers
  // and does not flush output buffers copied from the test process, so nothing is printed or
  // cleaned up twice.
  if (child == 0) {
    ::umask(0);
    ::_exit(replace_folder(archive_file, app_dir, kExpected) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so WIFEXITED is tested before the code is read.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the install failed";
  fs::remove(archive_file);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat info {};
    ASSERT_EQ(::lstat((app_dir / c.name).c_str(), &info), 0);
    // Folders are the names ending in a slash plus the two implicit parents; everything else must
    // have come out as a file.
    EXPECT_EQ(S_ISDIR(info.st_mode), std::string_view(c.name).ends_with('/') ||
                                         std::string_view(c.name) == "implicit" ||
                                         std::string_view(c.name) == "implicit/parent");
    // The mask 07777 strips the file type but keeps the set-user-id, set-group-id and sticky bits,
    // so the 0104755 entry passes only if its 04000 bit is gone.
    EXPECT_EQ(info.st_mode & 07777, c.installed);
  }
  struct stat top {};
  ASSERT_EQ(::lstat(app_dir.c_str(), &top), 0);
  // The folder was opened to 0777 before the install; taking away the write bits of group and
  // others leaves 0755.
  EXPECT_EQ(top.st_mode & 07777, 0755u);
  // Walks everything that was installed, so it also covers what the case table does not list, such
  // as the marker. Offending paths are collected to show all of them in one failure.
  std::vector<std::string> open_to_others;
  for (auto it = fs::recursive_directory_iterator(app_dir); it != fs::end(it); ++it) {
    struct stat info {};
    // lstat looks at the entry itself and would not follow a link to the mode of its target.
    ASSERT_EQ(::lstat(it->path().c_str(), &info), 0);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) open_to_others.push_back(it->path().string());
  }
  EXPECT_TRUE(open_to_others.empty()) << testing::PrintToString(open_to_others);
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1)
      << "something was left beside the application folder";
}

// A link could point the new folder anywhere, and two entries for one file leave open which
// of them is installed: either refuses the release whole.
TEST_F(UpdaterTest, LinksAndTwiceGivenEntriesAreRefused) {
  struct Case {
    const char* name;
    std::vector<test_support::ZipEntry> entries;
    std::string refusal;
  };
  // Mode 0120777 marks a symbolic link, whose content in the archive is its target. In the second
  // case "./" before the name leads to the same file, so duplicates have to be found by where an
  // entry lands, not by its spelling; the two markers name 2.0.0 and 0.5.0, so the choice between
  // them would matter.
  const Case cases[] = {
      {"a link",
       {{"version.txt", "new", 0100644},
        {kMarker.first, kMarker.second, 0100644},
        {"bin/passwd", "/etc/passwd", 0120777}},
       "Update archive entry \"bin/passwd\" is a symbolic link; releases hold none"},
      {"the marker twice",
       {{kMarker.first, kMarker.second, 0100644},
        {"version.txt", "new", 0100644},
        {"./" + kMarker.first, marker_of("0.5.0"), 0100644}},
       "Update archive holds \"./velto-recorder-release.json\" twice; the release was refused"},
  };
  auto archive_file = staged_archive_path(app_dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(archive_file, std::ios::binary) << test_support::zip_with_modes(c.entries, root);
    auto refused = replace_folder(archive_file, app_dir, kExpected);
    // Removed before the checks, which would otherwise count it as something left in root. The
    // next case writes the same path afresh.
    fs::remove(archive_file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.refusal);
    expect_untouched();
  }
}

// The signature covers the archive, not the manifest: the release's own marker must name the
// manifest's version, this product and this platform, and that version must be newer than
// the running one, or the release is refused with nothing replaced.
TEST_F(UpdaterTest, OnlyASignedReleaseNamingTheOfferedNewerVersionInstalls) {
  // Accepts an equal version, which lets check() offer 1.0.0 over 1.0.0. That brings the repair
  // case as far as the install, whose own rule of strictly newer must still refuse it. A version
  // that cannot be compared gives false.
  const auto same_or_newer = [](std::string_view current, std::string_view offered) {
    auto order = compare_versions(offered, current);
    return order && *order >= 0;
  };
  struct Case {
    const char* name;
    std::string manifest_version;
    std::string marker;
    std::string running;
    VersionComparator comparator;
    // Empty when it installs.
    std::string refusal;
  };
  // The marker has to match the offer and not merely beat the running version: 2.0.0 is newer than
  // 1.0.0 but is still refused when the manifest says 9.9.9. A "v" before the manifest's number is
  // ignored in that match. 2.10.0 over 2.9.0 must install although it sorts lower as text.
  const Case cases[] = {
      {"a newer manifest over an older signed release",
       "9.9.9",
       marker_of("0.5.0"),
       "1.0.0",
       {},
       "Update archive's velto-recorder-release.json says version \"0.5.0\", not the offered "
       "9.9.9; the release was refused"},
      {"a newer manifest over an older release still newer than the running one",
       "9.9.9",
       marker_of("2.0.0"),
       "1.0.0",
       {},
       "Update archive's velto-recorder-release.json says version \"2.0.0\", not the offered "
       "9.9.9; the release was refused"},
      {"a newer manifest over the running release",
       "2.0.0",
       marker_of("1.0.0"),
       "1.0.0",
       {},
       "Update archive's velto-recorder-release.json says version \"1.0.0\", not the offered "
       "2.0.0; the release was refused"},
      {"manifest and release of the same newer version",
       "2.0.0",
       marker_of("2.0.0"),
       "1.0.0",
       {},
       ""},
      {"2.10.0 over 2.9.0", "2.10.0", marker_of("2.10.0"), "2.9.0", {}, ""},
      {"a \"v\" before the manifest's number", "v2.0.0", marker_of("2.0.0"), "1.0.0", {}, ""},
      {"the running release again, asked as a repair", "1.0.0", marker_of("1.0.0"), "1.0.0",
       same_or_newer,
       "Update archive holds version 1.0.0, not newer than the running 1.0.0; the release was "
       "refused"},
      {"another product",
       "2.0.0",
       marker_of("2.0.0", "velto-player"),
       "1.0.0",
       {},
       "Update archive's velto-recorder-release.json is for \"velto-player\", not "
       "velto-recorder; the release was refused"},
      {"another platform",
       "2.0.0",
       marker_of("2.0.0", "velto-recorder", "linux-aarch64"),
       "1.0.0",
       {},
       "Update archive's velto-recorder-release.json is for platform \"linux-aarch64\", not "
       "linux-x86_64; the release was refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is signed with the right key, so signature checking passes and the marker alone
    // decides.
    auto archive = zip_of({{"version.txt", "new"}, {std::string(RELEASE_MARKER), c.marker}}, root);
    ResourceTable table;
    auto rid = table.add(offer(archive, test_support::sign_detached(key, archive), std::nullopt,
                               c.manifest_version, c.running, c.comparator));
    auto done = call("download_and_install", {{"rid", rid}, {"event", "e"}}, table, events);
    // Closing the record lets its download go, so the counts of root below see just the
    // application folder.
    ASSERT_TRUE(table.close(rid));
    if (c.refusal.empty()) {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(read_file(app_dir / "version.txt"), "new");
      EXPECT_EQ(read_file(app_dir / RELEASE_MARKER), c.marker);
      EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
      // The running release again, for the next case.
      std::ofstream(app_dir / "version.txt") << "old";
      std::ofstream(app_dir / RELEASE_MARKER) << "{}";
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.refusal);
    expect_untouched();
    // expect_untouched() looks at version.txt alone, so the marker is checked here: a marker
    // replaced on its own would leave the folder claiming another version.
    EXPECT_EQ(read_file(app_dir / RELEASE_MARKER), "{}") << "the running release's marker";
  }
}

// The marker is bytes from outside like the rest of the archive: whatever it holds, a clear
// refusal and nothing replaced.
TEST_F(UpdaterTest, AMarkerThatCannotBeReadRefusesTheRelease) {
  // Some refusals carry the parser's or reader's own words in the middle, so the start and the end
  // of the message are checked separately and that wording is left open.
  const std::string prefix = "Update archive's velto-recorder-release.json ";
  const std::string suffix = "; the release was refused";
  struct Case {
    const char* name;
    std::string marker;
    std::string refusal;
  };
  // The last case is valid JSON, as trailing spaces are allowed, so its 65,536 extra bytes are the
  // sole reason to refuse it. Likewise a version given twice is refused rather than resolved,
  // since a reader that kept the last one would see 0.5.0 where another saw 2.0.0.
  const Case cases[] = {
      {"not JSON", "velto-recorder 2.0.0", prefix + "does not parse: "},
      {"nested past the limit", std::string(200, '[') + std::string(200, ']'),
       prefix + "does not parse: "},
      {"a list", R"(["velto-recorder", "2.0.0"])", prefix + "is not a JSON object" + suffix},
      {"no version", R"({"product": "velto-recorder", "platform": "linux-x86_64"})",
       prefix + "names no version" + suffix},
      {"a number for the version",
       R"({"product": "velto-recorder", "platform": "linux-x86_64", "version": 2})",
       prefix + "version is not text" + suffix},
      {"a version that is no version",
       R"({"product": "velto-recorder", "platform": "linux-x86_64", "version": "2.0"})",
       prefix + "Invalid version \"2.0\"" + suffix},
      {"the version given twice",
       R"({"product": "velto-recorder", "platform": "linux-x86_64", "version": "2.0.0",)"
       R"( "version": "0.5.0"})",
       prefix + "does not parse: "},
      {"larger than a marker can be", marker_of("2.0.0") + std::string(64 * 1024, ' '),
       prefix + "cannot be read: "},
  };
  auto archive_file = staged_archive_path(app_dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(archive_file, std::ios::binary)
        << zip_of({{"version.txt", "new"}, {std::string(RELEASE_MARKER), c.marker}}, root);
    auto refused = replace_folder(archive_file, app_dir, kExpected);
    fs::remove(archive_file);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(c.refusal)) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(suffix)) << refused.error();
    expect_untouched();
  }
}

// The order decides whether a release counts as newer, so a text that is no version must give an
// error and not some arbitrary place in the order.
TEST(CompareVersions, ComparesByNumbersAndRefusesWhatIsNoVersion) {
  struct Case {
    const char* a;
    const char* b;
    // -1, 0 or 1; 2 when either is refused.
    int order;
  };
  // Numbers compare by value from the left, so 10.0.0 beats 9.99.99 on the first one. A
  // pre-release sorts below its release; within it, numeric parts compare as numbers (10 above 9)
  // and sort below words, and the longer list wins when the rest is equal. Build text takes part
  // too: +build.2 is above +build.1. Exactly three numbers are needed, without leading zeros,
  // spaces or a "v". The largest number accepted here is 18446744073709551615, the top of an
  // unsigned 64-bit integer.
  const Case cases[] = {
      {"2.10.0", "2.9.0", 1},
      {"2.9.0", "2.10.0", -1},
      {"10.0.0", "9.99.99", 1},
      {"1.2.3", "1.2.3", 0},
      {"1.2.3", "1.2.4", -1},
      {"0.5.0", "9.9.9", -1},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
      {"2.0.0-rc.1", "2.0.0", -1},
      {"2.0.0-alpha.10", "2.0.0-alpha.9", 1},
      {"2.0.0-alpha", "2.0.0-alpha.1", -1},
      {"2.0.0-beta", "2.0.0-alpha", 1},
      {"2.0.0-1", "2.0.0-alpha", -1},
      {"1.0.0+build.2", "1.0.0+build.1", 1},
      {"1.0.0-rc.1+build", "1.0.0", -1},
      {"", "1.0.0", 2},
      {"1.2", "1.0.0", 2},
      {"1.2.3.4", "1.0.0", 2},
      {"1..3", "1.0.0", 2},
      {"a.b.c", "1.0.0", 2},
      {"v1.2.3", "1.0.0", 2},
      {" 1.2.3", "1.0.0", 2},
      {"1.2.3 ", "1.0.0", 2},
      {"-1.2.3", "1.0.0", 2},
      {"01.2.3", "1.0.0", 2},
      {"1.02.3", "1.0.0", 2},
      {"1.2.3-", "1.0.0", 2},
      {"1.2.3-rc..1", "1.0.0", 2},
      {"1.2.3-rc.01", "1.0.0", 2},
      {"1.2.3-rc_1", "1.0.0", 2},
      {"1.2.3+", "1.0.0", 2},
      // Past 64 bits: refused, never wrapped round to a small number.
      {"18446744073709551616.0.0", "1.0.0", 2},
      {"99999999999999999999999.0.0", "1.0.0", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto order = compare_versions(c.a, c.b);
    if (c.order == 2) {
      ASSERT_FALSE(order) << *order;
      // In the refused cases the right-hand version is a valid 1.0.0, so the error is about the
      // left one.
      EXPECT_TRUE(order.error().starts_with("Invalid version ")) << order.error();
      continue;
    }
    ASSERT_TRUE(order) << order.error();
    EXPECT_EQ(*order, c.order);
  }
}

TEST_F(UpdaterTest, ClosingTheRecordCancelsADownloadPromptly) {
  // Bytes that do not compress: the archive is about 8 KiB, which the slow server (16 bytes
  // every 100 ms) takes close to a minute to send.
  std::string noise(8192, '\0');
  // The fixed seed gives the same bytes, and so the same archive size, on every run.
  std::mt19937 random(7);
  for (char& byte : noise) byte = static_cast<char>(random());
  auto archive = zip_of({{"version.txt", noise}}, root);
  // Confirms that compression did not shrink the noise. At 16 bytes per 100 ms, 8192 bytes take
  // 512 steps or 51.2 seconds, about twice the 25-second limit used below.
  ASSERT_GT(archive.size(), 8192u);
  auto update = offer(archive, test_support::sign_detached(key, archive));
  server.set_slow_artifact(true);
  ResourceTable table;
  auto rid = table.add(update);
  // The test lets go of its own reference, so it cannot be what keeps the update alive once the
  // record is closed.
  update.reset();
  // The task uses the table, rid and events by reference. A future from std::async waits for its
  // task when destroyed, and this one is destroyed before the table, so an early return from a
  // failed assertion leaves no task using dead objects.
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
  // Set up by hand because offer() has no way to change the size limit in the configuration.
  auto archive = zip_of({{"version.txt", "new"}}, root);
  server.set_artifact(archive);
  server.set_manifest({{"version", "2.0.0"},
                       {"platforms",
                        {{"linux-x86_64",
                          {{"url", server.artifact_url()},
                           {"signature", test_support::sign_detached(key, archive)}}}}}});
  Config config{server.manifest_url(), key.pubkey, "1.0.0", "linux-x86_64", app_dir};
  // 4 MiB is 4 * 1024 * 1024 = 4194304 bytes, the number the error message below must name.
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
  // Checked before the record is closed, so the partial download must be gone as soon as the
  // command fails.
  expect_untouched();
  ASSERT_TRUE(table.close(rid));
}

TEST_F(UpdaterTest, CheckTimesOutWhenTheServerDoesNotAnswer) {
  server.set_hold_manifest(true);
  Config config{server.manifest_url(), key.pubkey, "1.0.0", "linux-x86_64", app_dir};
  UpdaterBuilder builder(config);
  // 300 ms keeps the test short. The 15 seconds allowed below leave room for a slow machine and
  // are still half the default limit, so a builder setting that was ignored would fail the test.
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

// An empty Config is enough, since headers are judged as they are added and nothing is built or
// sent. A space is not allowed in a header name, and a line break in a value would end the header
// and start another, here "Injected".
TEST(UpdaterBuilderHeaders, RefusesHeadersThatCannotTravel) {
  UpdaterBuilder builder(Config{});
  EXPECT_TRUE(builder.header("Cache-Control", "no-cache"));
  EXPECT_FALSE(builder.header("Bad Name", "x"));
  EXPECT_FALSE(builder.header("X-Split", "a\r\nInjected: yes"));
}

}  // namespace
}  // namespace framewell::platform::components::updater
