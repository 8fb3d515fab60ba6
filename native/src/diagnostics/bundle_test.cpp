/*
 * Builds real archives from a throwaway home and reads them back with unzip, zipinfo, sqlite3 and
 * sha256sum, so the results are judged by tools other than the code under test. The fixture points
 * TMPDIR at a folder of its own, which lets tests count leftover temporary files and notice when a
 * database copy has started. Three tests write to a database from a second thread while it is
 * copied; each stops and joins that thread before its first fatal assertion on the result. The
 * rules for choosing files, naming a crash-report status and cancelling are tested alone, without
 * the fixture.
 */
#include "diagnostics/bundle.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files/fs.h"
#include "base/ids.h"
#include "cloud_logs/delivery/queue.h"
#include "diagnostics/crash_reports.h"
#include "diagnostics/db_snapshot.h"
#include "support/temp_home.h"

namespace framewell::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Runs the command through the shell and returns its standard output. The exit status is dropped
// and a failed popen gives an empty string, so callers must compare the text itself. Paths are
// pasted in without quoting, so they may hold nothing the shell would split or expand.
std::string run(const std::string& command) {
  std::string output;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  ::pclose(pipe);
  return output;
}

// A fatal assertion returns from the function it stands in, which is why this helper must return
// void. A failure is recorded for the test, but the caller carries on with its next line.
void write(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  ASSERT_TRUE(fs::write_owner_only(path, text));
}

// Accepts several statements separated by semicolons, which the fixture uses to set the journal
// mode and create its table in one call. As in write, a failure ends only this helper.
void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

TEST(DiagnosticsControl, CancelWinsOverThePassedDeadline) {
  CollectionControl open(std::chrono::steady_clock::now() + 1h);
  EXPECT_TRUE(open.check());
  // The steady clock never runs backwards, so this deadline is reached by the time of the check
  // without any sleeping.
  CollectionControl due(std::chrono::steady_clock::now());
  EXPECT_EQ(due.check().error(), "Diagnostics collection timed out; retry diagnostics");
  due.cancel();
  EXPECT_EQ(due.check().error(), "Diagnostics collection cancelled");

  // However the command's scope ends, its guard calls the collection off.
  auto shared = std::make_shared<CollectionControl>(std::chrono::steady_clock::now() + 1h);
  try {
    // The guard is destroyed while the exception unwinds, before the handler is entered, so the
    // collection is already cancelled afterwards. The check inside the scope shows that creating a
    // guard does not cancel by itself.
    CancelGuard guard(shared);
    EXPECT_TRUE(shared->check());
    throw std::runtime_error("the command failed");
  } catch (const std::runtime_error&) {
  }
  auto checked = shared->check();
  // The error is read only after the result is known to be a failure.
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Diagnostics collection cancelled");
}

TEST(DiagnosticsSelection, RecordingMetadataAppSupportFilesAndCrashReports) {
  // The false rows are near misses: a capital letter, text after the extension, and a matching
  // start with another extension. The whole file name has to match, in its exact case.
  for (auto [name, expected] :
       std::initializer_list<std::pair<const char*, bool>>{{"data/stop.json", true},
                                                           {"data/a/track.json", true},
                                                           {"data/intake.json", true},
                                                           {"data/chunk.timing.json", true},
                                                           {"data/attempt-3.json", true},
                                                           {"data/Stop.json", false},
                                                           {"data/stop.json.bak", false},
                                                           {"data/attempt-3.txt", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_recording_metadata(name), expected);
  }
  // The two flags are independent: the queue database is taken but is not a log file, so its
  // content is not treated as lines to redact. A process-id file is skipped, while a copy of it
  // kept aside under a longer name is taken.
  for (auto [name, selected, log] : std::initializer_list<std::tuple<const char*, bool, bool>>{
           {"recorder.log", true, true},
           {"recorder_2024-05-01.log", true, true},
           {"recorder_1.log.bak", true, true},
           {"screenpipe-sidecar.1.log", true, true},
           {"cloud-logs.sqlite", true, false},
           // The live database goes in as a copy made through SQLite, which holds these.
           {"cloud-logs.sqlite-wal", false, false},
           {"cloud-logs.sqlite-shm", false, false},
           {"cloud-logs.failures/x.json", true, false},
           {"recorder.txt", false, false},
           {"screenpipe.pid", false, false},
           {"screenpipe.pid.kept-20260101T101010.123Z.not-a-pid", true, false}}) {
    SCOPED_TRACE(name);
    auto selection = select_app_support_file(name);
    EXPECT_EQ(selection.selected, selected);
    EXPECT_EQ(selection.log_file, log);
  }
  // A capital first letter is accepted here, unlike for the metadata names. The refused rows have
  // a word where the date or number would be, nothing after the program's name, or the wrong
  // extension.
  for (auto [name, expected] : std::initializer_list<std::pair<const char*, bool>>{
           {"Screenpipe-2024-05-01-101010.ips", true},
           {"velto-framewell_1.crash", true},
           {"screenpipe-agent.ips", false},
           {"screenpipe.ips", false},
           {"screenpipe-1.log", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_crash_report_name(name), expected);
  }
}

// A fixture home: an engine folder with a live database, recording files, a foreign folder
// and a link out; an application data directory with logs holding a token; and a user
// crash-report folder with one recent and one old report.
class BundleTest : public support::TempHomeTest {
 protected:
  void SetUp() override {
    // Copied into a string before setenv runs, because the pointer from getenv need not stay valid
    // once the variable changes. An empty optional records that the variable was not set at all.
    old_tmpdir_ =
        ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    temp_ = home() / "tmp";
    stdfs::create_directories(temp_);
    ::setenv("TMPDIR", temp_.c_str(), 1);

    data_ = home() / ".screenpipe";
    app_ = config_dir() / "velto-framewell";
    crash_ = home() / "Library/Logs/DiagnosticReports";
    stdfs::create_directories(data_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ / "db.sqlite").c_str(), &db), SQLITE_OK);
    // WAL mode is stored in the database file, so connections opened later use it too. It lets a
    // writer commit while a reader keeps its own view, which the tests with a writer thread depend
    // on.
    exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE frames (id INTEGER PRIMARY KEY, text TEXT);");
    // The recursive query counts from 1 to 20000, and each row holds 64 random bytes as 128 hex
    // digits, about 2.5 MB of text in all. Later tests rely on exactly this row count.
    exec(db,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
         "INSERT INTO frames(text) SELECT hex(randomblob(64)) FROM n;");
    // Closing the last connection moves the write-ahead log into the database and removes the log,
    // so each test starts with db.sqlite alone.
    sqlite3_close(db);
    write(data_ / "velto-sync-state.json", "{}");
    write(data_ / "velto-sync-state.json.kept-20260101T101010.123Z.unparsable", "{\"a\":");
    write(data_ / "data/2026-01-01/stop.json", "{\"stop\":1}");
    write(data_ / "data/2026-01-01/chunk.timing.json", "{}");
    // Media must show up in the inventory only, never as an entry.
    write(data_ / "data/2026-01-01/video.mp4", std::string(1000, 'v'));
    write(data_ / "data/pi-agent/x.json", "{}");
    write(data_ / "pi-agent/secret.txt", "not ours");
    // Both links lead out of the engine's folder, one to a file and one to a directory. If either
    // were followed, lines of the system's password file could reach the archive, which is what
    // the later search for "root:" looks for.
    stdfs::create_symlink("/etc/passwd", data_ / "passwd");
    stdfs::create_symlink("/etc", data_ / "data/etc-link");

    write(app_ / "recorder.log",
          "2026 [x] [INFO] call with authorization: Bearer sekrit-token-42\n");
    write(app_ / "recorder.txt", "x");
    write(app_ / "screenpipe.pid.kept-20260101T101010.123Z.not-a-pid", "abc");
    write(app_ / "cloud-logs.failures/a.json", "{}");
    // Has the name of a wanted log but lies in a subfolder, so a match on the file name alone
    // would wrongly take it.
    write(app_ / "other/recorder.log", "x");

    write(crash_ / "Screenpipe-2026-01-01-101010.ips", "recent crash");
    write(crash_ / "sub/velto-framewell_1.crash", "recent too");
    write(crash_ / "screenpipe-2020-01-01.ips", "old crash");
    // Fifteen days is old enough to be left out. The name of this report would otherwise qualify,
    // so its age alone must exclude it; the other two reports have just been written.
    auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 15);
    struct utimbuf times {};
    times.actime = times.modtime = std::chrono::system_clock::to_time_t(old);
    ::utime((crash_ / "screenpipe-2020-01-01.ips").c_str(), &times);
  }
  // Restores the variable for tests that run later in the same process. Unsetting it differs from
  // setting it to an empty string, hence the two branches.
  void TearDown() override {
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

  BundleRequest request() {
    BundleRequest r;
    r.data_dir = data_;
    r.app_data_dir = app_;
    // The first folder is missing on purpose. The order matters, because the test reads the
    // collection's sources by index: 0 is the missing folder and 1 is the user's.
    r.crash_report_dirs = {{"system", home() / "no-such-folder"}, {"user", crash_}};
    r.bundle_id = "bundle-1";
    r.created_at = "2026-01-01T00:00:00+00:00";
    r.machine_id = "machine-1";
    // The last document is JSON null and still becomes an entry of its own, so these three always
    // add three to the file count.
    r.documents = {{"recorder-state.json", json::Json{{"b", 1}, {"a", 2}}},
                   {"sync-diagnostics.json", json::Json::object()},
                   {"screenpipe-health.json", nullptr}};
    return r;
  }

  // Counts what lies directly in the temporary folder, including anything a test extracts there
  // itself, so such files must be removed before counting.
  std::size_t temp_files() const {
    return static_cast<std::size_t>(
        std::distance(stdfs::directory_iterator(temp_), stdfs::directory_iterator()));
  }

  std::optional<std::string> old_tmpdir_;
  stdfs::path temp_, data_, app_, crash_;
};

TEST_F(BundleTest, ABundleFromAFixtureHomeIsAValidDeterministicZip) {
  // A writer keeps inserting while the snapshot is taken.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    sqlite3* db = nullptr;
    sqlite3_open((data_ / "db.sqlite").c_str(), &db);
    // Waits up to a second for a lock instead of failing at once. Results of the inserts are
    // ignored, since the test needs only ongoing writes, not a known number of them.
    sqlite3_busy_timeout(db, 1000);
    while (writing)
      sqlite3_exec(db, "INSERT INTO frames(text) VALUES ('live')", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  });
  CollectionControl control(std::chrono::steady_clock::now() + 120s);
  auto bundle = build_bundle(request(), control);
  // Stopped and joined before the assertion below: a fatal assertion returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  writing = false;
  writer.join();
  ASSERT_TRUE(bundle) << bundle.error();
  const std::string zip = bundle->archive.path().string();

  EXPECT_NE(run("unzip -t " + zip).find("No errors detected"), std::string::npos);
  auto names = run("zipinfo -1 " + zip);
  std::vector<std::string> entries;
  // Cuts the output at each newline. For "a\nbc\n" it takes "a" at 0, then "bc" at 2, and stops at
  // 5, the length. This relies on the last line ending in a newline; otherwise end would be npos
  // and the position would wrap to 0.
  for (std::size_t at = 0, end; at < names.size(); at = end + 1) {
    end = names.find('\n', at);
    entries.push_back(names.substr(at, end - at));
  }
  EXPECT_EQ(entries.back(), "manifest.json");
  EXPECT_EQ(entries.front(), "recorder-state.json");
  auto has = [&](const std::string& name) {
    return std::find(entries.begin(), entries.end(), name) != entries.end();
  };
  for (auto expected :
       {"screenpipe/db.sqlite", "screenpipe/velto-sync-state.json",
        // Files of ours kept aside because they could not be used.
        "screenpipe/velto-sync-state.json.kept-20260101T101010.123Z.unparsable",
        "app-support/screenpipe.pid.kept-20260101T101010.123Z.not-a-pid",
        "screenpipe/data/2026-01-01/stop.json", "screenpipe/data/2026-01-01/chunk.timing.json",
        "app-support/recorder.log", "app-support/cloud-logs.failures/a.json",
        "macos-crash-reports/user/Screenpipe-2026-01-01-101010.ips",
        "macos-crash-reports/user/sub/velto-framewell_1.crash",
        "macos-crash-reports/collection.json", "media-inventory.jsonl"})
    EXPECT_TRUE(has(expected)) << expected;
  for (auto absent :
       {"screenpipe/passwd", "screenpipe/data/2026-01-01/video.mp4",
        "screenpipe/pi-agent/secret.txt", "app-support/recorder.txt",
        "app-support/other/recorder.log", "macos-crash-reports/user/screenpipe-2020-01-01.ips"})
    EXPECT_FALSE(has(absent)) << absent;
  // grep -c prints 0 when nothing matches, so an exact "0\n" also shows that the pipeline ran.
  EXPECT_EQ(run("unzip -p " + zip + " | grep -c 'root:'"), "0\n");

  // Every entry -rw-r--r--, deflated, dated 1980 Jan 1.
  auto listing = run("zipinfo -l " + zip);
  std::size_t lines = 0;
  for (std::size_t at = 0, end; at < listing.size(); at = end + 1) {
    end = listing.find('\n', at);
    std::string line = listing.substr(at, end - at);
    // Skips the header and the totals. Regular files start with a dash and directories with a "d",
    // so the count compared after the loop also shows that no directory entry was written.
    if (!line.starts_with("-")) continue;
    ++lines;
    EXPECT_TRUE(line.starts_with("-rw-r--r--")) << line;
    EXPECT_NE(line.find(" defN "), std::string::npos) << line;
    EXPECT_NE(line.find("80-Jan-01 00:00"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, entries.size());

  // The token written to the file log appears nowhere in the zip.
  EXPECT_EQ(run("unzip -p " + zip + " | grep -c sekrit-token-42"), "0\n");
  // Shows that the token is missing because the line was redacted, not because the log was dropped
  // or came out empty.
  EXPECT_NE(run("unzip -p " + zip + " app-support/recorder.log").find("[REDACTED]"),
            std::string::npos);

  // The snapshot is a sound database although rows were inserted meanwhile.
  const auto extracted = temp_ / "db-check.sqlite";
  run("unzip -p " + zip + " screenpipe/db.sqlite > " + extracted.string());
  EXPECT_EQ(run("sqlite3 " + extracted.string() + " 'PRAGMA integrity_check'"), "ok\n");
  // A lower bound, because the writer may have committed rows before the snapshot began.
  EXPECT_GE(std::stoi(run("sqlite3 " + extracted.string() + " 'SELECT count(*) FROM frames'")),
            20000);
  // Removed so that the count of temporary files at the end sees only the archive.
  stdfs::remove(extracted);

  auto manifest = json::Json::parse(run("unzip -p " + zip + " manifest.json"));
  // The manifest does not count itself.
  EXPECT_EQ(manifest["file_count"], entries.size() - 1);
  EXPECT_EQ(manifest["machine_id"], "machine-1");
  // Every entry but the manifest counts, the documents first among them.
  std::uint64_t counted = 0;
  // Unpacks each entry and counts its bytes, so the manifest's total is checked against the
  // content and not against sizes stored in the zip.
  for (const auto& name : entries) {
    if (name == "manifest.json") continue;
    counted += std::stoull(run("unzip -p " + zip + " '" + name + "' | wc -c"));
  }
  EXPECT_EQ(manifest["uncompressed_bytes"], counted);
  EXPECT_EQ(manifest["os"], "macos x86_64");
  auto inventory = run("unzip -p " + zip + " media-inventory.jsonl");
  // A plain text search, so it also pins the compact form without spaces and that "included" comes
  // directly before "modified".
  EXPECT_NE(inventory.find(R"("included":false,"modified":)"), std::string::npos);
  EXPECT_NE(inventory.find(R"("path":"data/pi-agent/x.json")"), std::string::npos);
  auto collection =
      json::Json::parse(run("unzip -p " + zip + " macos-crash-reports/collection.json"));
  EXPECT_EQ(collection["sources"][0]["status"], "unavailable");
  EXPECT_EQ(collection["sources"][1]["status"], "collected");

  // The digest is the archive's own.
  EXPECT_EQ(bundle->length, stdfs::file_size(bundle->archive.path()));
  // sha256sum prints 64 hex digits followed by the file name; only the digits are compared.
  EXPECT_EQ(run("sha256sum " + zip).substr(0, 64), bundle->sha256_hex);
  // Only the archive itself is left among the temporary files, and it goes with the value.
  EXPECT_EQ(temp_files(), 1u);
  { DiagnosticsBundle dropped = std::move(*bundle); }
  // The move hands over ownership of the file: it is deleted at the end of the block, although the
  // moved-from bundle still exists here.
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(BundleTest, TheDatabaseSnapshotHoldsTheDatabaseAsItWasWhenItBegan) {
  // A database of some megabytes, so its copy takes several steps.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_ / "db.sqlite").c_str(), &db), SQLITE_OK);
  exec(db,
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<60000) "
       "INSERT INTO frames(text) SELECT hex(randomblob(64)) FROM n;");
  // Commits no longer wait for the disk, so the writer can fit many of them into the short time
  // the copy takes.
  exec(db, "PRAGMA synchronous=OFF");
  sqlite3_busy_timeout(db, 1000);
  // A writer waits until the snapshot has begun staging its copy, then commits rows marked
  // "after" as fast as it can until the snapshot is done: none may reach the copy.
  std::atomic<bool> snapshot_done{false};
  std::thread writer([&] {
    // The snapshot's own temporary file is the signal that it has begun. The loop below also
    // watches the done flag, so a snapshot that fails before creating this file cannot leave the
    // writer waiting forever.
    auto staging = [&] {
      for (const auto& entry : stdfs::directory_iterator(temp_))
        if (entry.path().filename().string().starts_with("velto-diagnostics-db")) return true;
      return false;
    };
    while (!snapshot_done && !staging()) std::this_thread::yield();
    // Ends when the snapshot is done or after 200 rows, whichever comes first.
    for (int commits = 0; !snapshot_done && commits < 200; ++commits)
      sqlite3_exec(db, "INSERT INTO frames(text) VALUES ('after')", nullptr, nullptr, nullptr);
  });
  CollectionControl control(std::chrono::steady_clock::now() + 120s);
  auto snapshot = snapshot_screenpipe_db(data_, control);
  snapshot_done = true;
  writer.join();
  // Closed only after the join, because the writer uses this same connection.
  sqlite3_close(db);
  ASSERT_TRUE(snapshot) << snapshot.error();
  // There are two layers to check: the call can succeed and still hold no copy.
  ASSERT_TRUE(*snapshot);
  const std::string copy = (*snapshot)->path().string();
  EXPECT_EQ(run("sqlite3 " + copy + " \"SELECT count(*) FROM frames WHERE text='after'\""), "0\n");
  // 20000 rows from the fixture and 60000 added here. Together with the check above, this shows
  // that the copy lost no earlier row and gained no later one.
  EXPECT_EQ(run("sqlite3 " + copy + " 'SELECT count(*) FROM frames'"), "80000\n");
}

// This process's POSIX locks on the files of one database, as /proc/locks lists them
// ("1: POSIX  ADVISORY  READ 4242 fd:01:1234 128 128"), sorted.
std::vector<std::string> own_locks_on(const stdfs::path& database) {
  // The lock table identifies files by inode, not by path, so the inodes are looked up first. A
  // side file that does not exist is skipped.
  std::set<std::string> inodes;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat info {};
    if (::stat((database.string() + suffix).c_str(), &info) == 0)
      inodes.insert(std::to_string(info.st_ino));
  }
  std::vector<std::string> locks;
  std::ifstream table("/proc/locks");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, file, start, end;
    fields >> id >> kind;
    if (kind == "->") fields >> kind;  // a waiter, not a held lock
    fields >> mode >> access >> pid >> file >> start >> end;
    // POSIX locks belong to the process, not to a connection, so this covers the locks of all
    // connections open here.
    if (pid != std::to_string(::getpid())) continue;
    // The last part of the file field is the inode: "fd:01:1234" gives "1234".
    const std::string inode = file.substr(file.rfind(':') + 1);
    if (inodes.contains(inode))
      locks.push_back(fmt::format("{} {} {} {}-{}", kind, access, inode, start, end));
  }
  // Sorted so that two listings compare equal whatever order the kernel prints them in.
  std::sort(locks.begin(), locks.end());
  return locks;
}

// The log queue's database is open in this process while the bundle copies it: the copy is
// made through SQLite, so the queue's connection keeps every lock it held, and the copy is a
// sound database with the events queued before.
TEST_F(BundleTest, TheLiveLogQueueIsCopiedWithoutTakingItsLocks) {
  const stdfs::path database = app_ / "cloud-logs.sqlite";
  auto queue = cloud_logs::Queue::open(database);
  ASSERT_TRUE(queue) << queue.error();
  const cloud_logs::Scope scope{"user-1", "https://w.example", std::nullopt, std::nullopt};
  const auto event = [] {
    return json::Json{{"event_id", ids::new_uuid_v4()}, {"level", "INFO"}, {"message", "m"}};
  };
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue->append(scope, event()));
  // Taken while the queue is idle and compared again after the writer has been joined, so locks
  // held only during a commit do not disturb the comparison.
  const std::vector<std::string> before = own_locks_on(database);
  // With an empty list the later comparison could pass without proving anything.
  ASSERT_FALSE(before.empty()) << "an open queue holds locks on its files";

  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (writing) {
      // Counts only appends that succeeded, so the wait below ends after five real ones.
      if (queue->append(scope, event())) ++written;
    }
  });
  CollectionControl control(std::chrono::steady_clock::now() + 120s);
  // The bundle is taken once the writer is under way.
  while (written.load() < 5) std::this_thread::yield();
  auto bundle = build_bundle(request(), control);
  writing = false;
  writer.join();
  ASSERT_TRUE(bundle) << bundle.error();

  // Closing any descriptor of a file drops all POSIX locks the process holds on it. A plain open,
  // read and close of the database would therefore strip the queue's locks, and this comparison
  // would fail.
  EXPECT_EQ(own_locks_on(database), before);
  const std::string zip = bundle->archive.path().string();
  const std::string names = run("zipinfo -1 " + zip);
  // The newline pins the end of the name, and the hyphen in the next search catches both side
  // files.
  EXPECT_NE(names.find("app-support/cloud-logs.sqlite\n"), std::string::npos) << names;
  EXPECT_EQ(names.find("app-support/cloud-logs.sqlite-"), std::string::npos) << names;
  const auto extracted = temp_ / "queue-check.sqlite";
  run("unzip -p " + zip + " app-support/cloud-logs.sqlite > " + extracted.string());
  EXPECT_EQ(run("sqlite3 " + extracted.string() + " 'PRAGMA integrity_check'"), "ok\n");
  // The 50 events appended before the writer started must be there; how many of the writer's are
  // included depends on timing.
  EXPECT_GE(std::stoi(run("sqlite3 " + extracted.string() + " 'SELECT count(*) FROM events'")), 50);
  stdfs::remove(extracted);
  // The queue still commits after the bundle.
  EXPECT_TRUE(queue->append(scope, event()));
}

TEST(CrashReportCollection, StatusFollowsWhatWasTakenAndWhatFailed) {
  struct Case {
    std::size_t included, errors;
    const char* status;
  };
  // Errors matter differently depending on what was taken: with at least one report they turn
  // "collected" into "partial", and with none they separate "unavailable" from a search that
  // simply found nothing.
  for (const Case& c : std::initializer_list<Case>{{1, 0, "collected"},
                                                   {2, 1, "partial"},
                                                   {0, 0, "no_recent_matching_reports"},
                                                   {0, 3, "unavailable"}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(crash_report_status(c.included, c.errors), c.status);
  }
}

TEST_F(BundleTest, FailuresAndCancelsLeaveNoTemporaryFile) {
  CollectionControl cancelled(std::chrono::steady_clock::now() + 120s);
  cancelled.cancel();
  EXPECT_EQ(build_bundle(request(), cancelled).error(), "Diagnostics collection cancelled");
  EXPECT_EQ(temp_files(), 0u);

  // A leftover write-ahead log without its database: the database changed under us.
  stdfs::rename(data_ / "db.sqlite", data_ / "db.sqlite-wal");
  // A new control is needed because the first one stays cancelled. This one serves both calls
  // below.
  CollectionControl control(std::chrono::steady_clock::now() + 120s);
  EXPECT_EQ(build_bundle(request(), control).error(),
            "Screenpipe database changed while diagnostics were being staged; retry diagnostics");
  EXPECT_EQ(temp_files(), 0u);

  auto not_a_folder = request();
  // An existing path that is not a directory is an error, whereas a path that does not exist is
  // accepted, as the next test shows.
  not_a_folder.data_dir = app_ / "recorder.log";
  EXPECT_EQ(build_bundle(not_a_folder, control).error(),
            "Screenpipe data path is not a directory: " + (app_ / "recorder.log").string());
}

TEST_F(BundleTest, WithoutAnEngineFolderOnlyDocumentsLogsAndCrashReportsRemain) {
  auto r = request();
  r.data_dir = home() / "missing";
  r.app_data_dir.reset();
  // With only a missing folder to search, the collection's own report is still written, and it is
  // the fourth file counted below.
  r.crash_report_dirs = {{"system", home() / "no-such-folder"}};
  CollectionControl control(std::chrono::steady_clock::now() + 120s);
  auto bundle = build_bundle(std::move(r), control);
  ASSERT_TRUE(bundle) << bundle.error();
  auto manifest =
      json::Json::parse(run("unzip -p " + bundle->archive.path().string() + " manifest.json"));
  // The three documents and "collection.json".
  EXPECT_EQ(manifest["file_count"], 4);
  // The slash matters: the document "screenpipe-health.json" is present and must not match.
  // Together with the count of four, this shows that no media inventory is written without an
  // engine folder.
  EXPECT_EQ(run("zipinfo -1 " + bundle->archive.path().string() + " | grep -c screenpipe/"), "0\n");
}

}  // namespace
}  // namespace framewell::diagnostics
