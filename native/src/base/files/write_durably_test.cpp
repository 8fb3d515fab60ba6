/*
 * Saves files under a temporary home and checks what the target holds, what mode it has and which
 * names are left in the folder. Single saves and refused ones come first, then two threads saving
 * at once, then a writer killed over and over. For the killed writer, numbered_content turns a
 * version number into bytes and whole_numbered_version turns bytes back into the number, accepting
 * only an exact match. The last test plants leftovers by hand and checks which of them one save
 * removes.
 */
#include "base/files/write_durably.h"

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

#include "support/kill_while_rewriting.h"
#include "support/temp_home.h"

namespace framewell::sync {
namespace {

namespace stdfs = std::filesystem;
using support::is_temporary_name;
using support::kill_while_rewriting;
using support::names_in;
using support::permissions_of;
using support::read_text;

class WriteDurablyTest : public support::TempHomeTest {
 protected:
  // Sits directly in the home folder, so names_in(home()) shows the target and any temporary file
  // beside it in one list.
  stdfs::path target() const { return home() / "state.json"; }
};

TEST_F(WriteDurablyTest, CreatesAnOwnerOnlyFileAndLeavesNothingElse) {
  ASSERT_TRUE(write_durably(target(), "{\"a\":1}").has_value());
  EXPECT_EQ(read_text(target()), "{\"a\":1}");
  EXPECT_EQ(permissions_of(target()), 0600u);
  EXPECT_EQ(names_in(home()), std::vector<std::string>{"state.json"});
}

// The old content is longer than the new, so bytes written over it without truncation would leave
// a visible tail, and a mode carried over from the old file would show as 0644.
TEST_F(WriteDurablyTest, ReplacingAWiderFileLeavesItOwnerOnly) {
  std::ofstream(target()) << "old content that is longer than the new one";
  stdfs::permissions(target(), stdfs::perms(0644));
  ASSERT_TRUE(write_durably(target(), "new").has_value());
  EXPECT_EQ(read_text(target()), "new");
  EXPECT_EQ(permissions_of(target()), 0600u);
}

// An empty view is content like any other: the target has to stay, with size 0, rather than keep
// "old" or disappear.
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
  // The parent of "/" is "/" itself, not an empty path, so root needs its own row beside the empty
  // one. The last row gets furthest: its parent exists, so a temporary file is made in home()
  // before the rename is refused, and comparing the names shows it was cleared away.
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
  EXPECT_TRUE(stdfs::exists(home() / "occupied" / "inside"));
}

TEST_F(WriteDurablyTest, ConcurrentWritersEachSucceedAndOneWholeContentWins) {
  // Letter and length both differ, so a mixture equals neither: the 50000 'b's laid over the
  // longer text would leave 50000 'a's behind them.
  const std::string first(100000, 'a');
  const std::string second(50000, 'b');
  auto writer = [&](const std::string& content, bool& all_succeeded) {
    all_succeeded = true;
    // With &= the save runs even after an earlier one failed, so both threads always make 30
    // saves. Each thread has its own flag, read only after the joins, so no lock is needed.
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
  // Version 0 has 4096 letters starting at 'a', version 1 has 12015 starting at 'b', and version 9
  // wraps (71271 % 65536 = 5735) to 9831 starting at 'j'. Successive versions thus both grow and
  // shrink the file. As 7919 is odd, a letter count returns only after 65536 versions.
  std::size_t size = 4096 + (version * 7919) % 65536;
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + (version + i) % 26);
  return text;
}

// The version a file holds if it is exactly one whole version.
std::optional<std::uint64_t> whole_numbered_version(const std::string& text) {
  std::uint64_t version = 0;
  if (std::sscanf(text.c_str(), "version %lu\n", &version) != 1) return std::nullopt;
  // The first line alone proves nothing: a file cut right after "version 12\n" still parses as 12.
  // Only rebuilding that version and comparing every byte tells a whole file from a torn one.
  if (text != numbered_content(version)) return std::nullopt;
  return version;
}

TEST_F(WriteDurablyTest, SurvivesSigkillAtAnyMoment) {
  // Version 0 is in place before the killing starts, so even a kill ahead of the first rename must
  // find a whole version.
  ASSERT_TRUE(write_durably(target(), numbered_content(0)).has_value());
  constexpr int KILLS = 200;
  auto outcome = kill_while_rewriting(
      KILLS, target(),
      [&](std::uint64_t version) {
        return write_durably(target(), numbered_content(version)).has_value();
      },
      whole_numbered_version);
  EXPECT_GT(outcome.kills_during_writes, KILLS / 2) << "the kills should mostly land mid-loop";
  RecordProperty("leftover_temporary_files", outcome.leftover_temporary_files);
  // Each save removes what the killed one before it left: at most the last kill's remains.
  EXPECT_LE(outcome.leftover_temporary_files, 1);
}

TEST_F(WriteDurablyTest, TheNextSaveRemovesOnlyItsOwnFilesLeftovers) {
  // Exactly six letters or digits must stand between ".tmp" and ".state.json". "Ab12Cd" qualifies;
  // "Ab-2Cd" is six characters long too, but '-' is neither.
  const std::vector<std::string> present = {
      ".tmpAb12Cd.state.json",  // a killed save of this file
      ".tmpZZZZZZ.state.json",  // another
      ".tmpAb12Cd.other.json",  // a killed save of another file
      ".tmpAb12Cd",             // not a save's name
      ".tmpAb-2Cd.state.json",  // nor this
  };
  for (const auto& name : present) std::ofstream(home() / name) << "partial";
  ASSERT_TRUE(write_durably(target(), "{}").has_value());
  // The expected names are in byte order, where '-' comes before '1' and '.' before 's'.
  EXPECT_EQ(names_in(home()), (std::vector<std::string>{".tmpAb-2Cd.state.json", ".tmpAb12Cd",
                                                        ".tmpAb12Cd.other.json", "state.json"}));
}

}  // namespace
}  // namespace framewell::sync
