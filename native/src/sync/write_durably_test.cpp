/*
 * Checks write_durably from plain writes, through failures and two racing writers, to a process
 * killed in the middle of a rewrite. The plain tests look at the bytes, the mode and the folder
 * listing, so a stray file shows up as well as wrong content. The crash tests share
 * kill_while_rewriting, which forks a child, kills it and reads the file back. Each supplies a
 * rewrite step and a checker that rebuilds the expected bytes from the version number it finds,
 * one for write_durably itself and one for state::save.
 */
#include "sync/write_durably.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/temp_home.h"
#include "sync/state.h"

namespace framewell::sync {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string, just like an empty file, so a test that
// must tell them apart also checks exists().
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask keeps the set-id and sticky bits beside the nine rwx bits, so a stray one also breaks a
// comparison with 0600. A failed stat gives 0, which fails that comparison too.
unsigned permissions_of(const stdfs::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return 0;
  return metadata.st_mode & 07777;
}

std::vector<std::string> names_in(const stdfs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no set order; sorting lets two listings be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

// Accepts ".tmp" followed by six letters or digits, ten characters in all, such as ".tmpa1B2c3".
bool is_temporary_name(const std::string& name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isalnum(c) != 0; });
}

class WriteDurablyTest : public support::TempHomeTest {
 protected:
  stdfs::path target() const { return home() / "state.json"; }
};

TEST_F(WriteDurablyTest, CreatesAnOwnerOnlyFileAndLeavesNothingElse) {
  ASSERT_TRUE(write_durably(target(), "{\"a\":1}").has_value());
  EXPECT_EQ(read_text(target()), "{\"a\":1}");
  EXPECT_EQ(permissions_of(target()), 0600u);
  EXPECT_EQ(names_in(home()), std::vector<std::string>{"state.json"});
}

TEST_F(WriteDurablyTest, ReplacingAWiderFileLeavesItOwnerOnly) {
  // The old content is the longer one, so that overwriting in place without truncating would leave
  // a tail and fail the comparison.
  std::ofstream(target()) << "old content that is longer than the new one";
  stdfs::permissions(target(), stdfs::perms(0644));
  ASSERT_TRUE(write_durably(target(), "new").has_value());
  EXPECT_EQ(read_text(target()), "new");
  EXPECT_EQ(permissions_of(target()), 0600u);
}

TEST_F(WriteDurablyTest, ZeroBytesMakeAnEmptyFile) {
  std::ofstream(target()) << "old";
  ASSERT_TRUE(write_durably(target(), "").has_value());
  EXPECT_TRUE(stdfs::exists(target()));
  EXPECT_EQ(stdfs::file_size(target()), 0u);
}

TEST_F(WriteDurablyTest, FailuresTouchNothing) {
  struct Case {
    const char* name;
    stdfs::path path;
    const char* error;  // nullptr: any system error text
  };
  stdfs::create_directories(home() / "occupied" / "inside");
  const Case cases[] = {
      {"empty path", stdfs::path(), "Missing state directory"},
      {"root", stdfs::path("/"), "Missing state directory"},
      {"missing folder", home() / "absent" / "state.json", nullptr},
      {"rename onto a non-empty folder", home() / "occupied", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = names_in(home());
    auto written = write_durably(c.path, "bytes");
    ASSERT_FALSE(written.has_value());
    if (c.error != nullptr) {
      EXPECT_EQ(written.error(), c.error);
    }
    EXPECT_FALSE(written.error().empty());
    EXPECT_EQ(names_in(home()), before) << "no temporary file or target is left";
  }
  // names_in lists just the top level of the home folder, so what lies inside "occupied" needs its
  // own check.
  EXPECT_TRUE(stdfs::exists(home() / "occupied" / "inside"));
}

TEST_F(WriteDurablyTest, ConcurrentWritersEachSucceedAndOneWholeContentWins) {
  // The contents differ in both length and letter, so a mixture, or the shorter one written over
  // the longer one's start, equals neither.
  const std::string first(100000, 'a');
  const std::string second(50000, 'b');
  auto writer = [&](const std::string& content, bool& all_succeeded) {
    all_succeeded = true;
    // The &= does not short-circuit: a writer still does all 30 rounds after a failure, and the
    // flag stays false.
    for (int i = 0; i < 30; ++i) all_succeeded &= write_durably(target(), content).has_value();
  };
  bool first_ok = false, second_ok = false;
  std::thread a(writer, std::cref(first), std::ref(first_ok));
  std::thread b(writer, std::cref(second), std::ref(second_ok));
  a.join();
  b.join();
  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
  auto content = read_text(target());
  EXPECT_TRUE(content == first || content == second);
  EXPECT_EQ(names_in(home()), std::vector<std::string>{"state.json"});
}

// ---------------------------------------------------------------- crash safety
//
// A child process rewrites one file in an endless loop and is killed with SIGKILL at a
// random moment. Every version has its own length and bytes, so a torn or mixed file cannot
// pass for a whole one.

std::string numbered_content(std::uint64_t version) {
  std::string text = fmt::format("version {}\n", version);
  // The filler is 4096 to 69631 bytes long and starts at a letter set by the version: version 1
  // gets 4096 + 7919 = 12015 bytes beginning with 'b'. Because 7919 is odd, filler lengths repeat
  // only after 65536 versions.
  std::size_t size = 4096 + (version * 7919) % 65536;
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + (version + i) % 26);
  return text;
}

// The version a file holds if it is exactly one whole version.
std::optional<std::uint64_t> whole_numbered_version(const std::string& text) {
  std::uint64_t version = 0;
  if (std::sscanf(text.c_str(), "version %lu\n", &version) != 1) return std::nullopt;
  // The header only suggests a version; this comparison proves it. A header cut from "version 12"
  // to "version 1" still parses, then fails here.
  if (text != numbered_content(version)) return std::nullopt;
  return version;
}

// The version fixes each varying field, so the whole state can be rebuilt from
// last_synced_frames_id alone. Version 41 gives an error text of 41 characters and one failed row,
// since 41 % 40 is 1.
state::PersistedSyncState numbered_state(std::uint64_t version) {
  state::PersistedSyncState state;
  state.machine_id = "5f0c3a52-3c7e-4c55-9d3c-2b3b5e1f7a10";
  state.last_synced_frames_id = static_cast<std::int64_t>(version);
  state.recording_upload_uploaded_bytes = version * 1000003;
  state.last_media_upload_error = std::string(version % 5000, 'e');
  for (std::uint64_t row = 0; row < version % 40; ++row) {
    state.mirror_failed_rows["frames"].push_back(types::MirrorFailedRow{
        types::MirrorRowKey{.local_id = static_cast<std::int64_t>(row)}, 1, "failed"});
  }
  return state;
}

std::string state_file_bytes(std::uint64_t version) {
  return json::dump_pretty(types::to_json_value(numbered_state(version)));
}

std::optional<std::uint64_t> whole_state_version(const std::string& text) {
  auto document = json::parse(text);
  if (!document || !document->is_object()) return std::nullopt;
  // A missing id becomes -1 and is turned away before the cast to unsigned.
  auto frames = document->value("last_synced_frames_id", std::int64_t{-1});
  if (frames < 0) return std::nullopt;
  auto version = static_cast<std::uint64_t>(frames);
  if (text != state_file_bytes(version)) return std::nullopt;
  return version;
}

struct CrashOutcome {
  int kills_during_writes = 0;
  int leftover_temporary_files = 0;
};

// `rewrite(version)` runs in the child for versions start+1, start+2, ... until the kill;
// `whole_version` says which whole version the file holds after it. A fresh child is slow
// to finish its first write (tens of milliseconds here), so most kills wait until the child
// reports that one and then strike a few milliseconds into the loop; every eighth kill
// strikes at once, before any write can have finished.
template <typename Rewrite, typename WholeVersion>
CrashOutcome kill_while_rewriting(int kills, const stdfs::path& file, Rewrite rewrite,
                                  WholeVersion whole_version) {
  CrashOutcome outcome;
  std::mt19937 random(20240501);
  std::uniform_int_distribution<int> delay_us(0, 4000);
  for (int kill = 0; kill < kills; ++kill) {
    SCOPED_TRACE(fmt::format("kill {}", kill));
    auto before = whole_version(read_text(file));
    EXPECT_TRUE(before.has_value());
    // The ASSERT macros return without a value and cannot be used in a function that returns one,
    // so a fatal check here is an EXPECT followed by an early return.
    if (!before) return outcome;
    const std::uint64_t start = *before;

    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      for (std::uint64_t version = start + 1;; ++version) {
        // _exit ends the forked child without running the exit handlers it inherited from the test
        // process. The parent then sees a normal exit with status 3 instead of a signal, and its
        // WIFSIGNALED check fails.
        if (!rewrite(version)) ::_exit(3);
        if (version == start + 1) {
          char byte = 1;
          (void)!::write(ready[1], &byte, 1);
        }
      }
    }
    ::close(ready[1]);
    EXPECT_GT(child, 0);
    if (child <= 0) return outcome;
    if (kill % 8 != 0) {
      // The parent has closed its own write end, so a child that exits early ends this poll with a
      // hang-up. A child that stays silent is killed after ten seconds.
      pollfd wait_for_first_write{ready[0], POLLIN, 0};
      ::poll(&wait_for_first_write, 1, 10000);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child's write failed, status " << status;

    auto after = whole_version(read_text(file));
    EXPECT_TRUE(after.has_value()) << "the file is neither the old nor a new whole content";
    if (!after) return outcome;
    EXPECT_GE(*after, start);
    // A version equal to start means the kill came before any new content was in place. That is
    // allowed, but does not count as a hit.
    if (*after > start) ++outcome.kills_during_writes;
    EXPECT_EQ(permissions_of(file), 0600u);
  }
  // This function removes nothing between kills, so one pass at the end counts the leftovers of
  // all rounds.
  for (const auto& name : names_in(file.parent_path())) {
    if (name == file.filename().string()) continue;
    EXPECT_TRUE(is_temporary_name(name)) << name;
    ++outcome.leftover_temporary_files;
  }
  return outcome;
}

TEST_F(WriteDurablyTest, SurvivesSigkillAtAnyMoment) {
  ASSERT_TRUE(write_durably(target(), numbered_content(0)).has_value());
  constexpr int KILLS = 200;
  auto outcome = kill_while_rewriting(
      KILLS, target(),
      [&](std::uint64_t version) {
        return write_durably(target(), numbered_content(version)).has_value();
      },
      whole_numbered_version);
  // Of 200 kills, 25 (0, 8, up to 192) skip the wait for the first write and 175 wait; more than
  // 100 must find a newer version.
  EXPECT_GT(outcome.kills_during_writes, KILLS / 2) << "the kills should mostly land mid-loop";
  RecordProperty("leftover_temporary_files", outcome.leftover_temporary_files);
}

TEST_F(WriteDurablyTest, SyncStateSaveSurvivesSigkillAtAnyMoment) {
  ASSERT_TRUE(state::save(numbered_state(0)).has_value());
  auto path = *state::sync_state_path();
  constexpr int KILLS = 100;
  auto outcome = kill_while_rewriting(
      KILLS, path,
      [](std::uint64_t version) { return state::save(numbered_state(version)).has_value(); },
      whole_state_version);
  EXPECT_GT(outcome.kills_during_writes, KILLS / 2);
  RecordProperty("leftover_temporary_files", outcome.leftover_temporary_files);
  // Leftover temporary files never stand in for the state: it still loads from its file.
  auto loaded = state::load();
  EXPECT_EQ(state::get_last_load_diagnostics().loaded_from, "durable_file");
  // Rebuilding the bytes from the loaded id and comparing them with the file ties what load()
  // returned to the version on disk.
  EXPECT_EQ(state_file_bytes(static_cast<std::uint64_t>(loaded.last_synced_frames_id)),
            read_text(path));
}

}  // namespace
}  // namespace framewell::sync
