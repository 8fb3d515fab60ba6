#include "base/files/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <string>
#include <vector>

#include "base/files/fs.h"
#include "support/temp_home.h"

namespace framewell::fs {
namespace {

using std::filesystem::path;

class StateFileTest : public support::TempHomeTest {};

// Another process may put anything in a state file's place: the reader must neither hang
// on a FIFO nor fill memory from a device.
TEST_F(StateFileTest, StateFilesAreReadOnlyWhenRegularAndSmallEnough) {
  const path regular = home() / "state.json";
  ASSERT_TRUE(write_owner_only(regular, "{}").has_value());
  const path fifo = home() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const path link_to_zero = home() / "zero.json";
  std::filesystem::create_symlink("/dev/zero", link_to_zero);
  const path link_to_regular = home() / "link.json";
  std::filesystem::create_symlink(regular, link_to_regular);
  const path big = home() / "big.json";
  ASSERT_TRUE(write_owner_only(big, std::string(1001, 'x')).has_value());

  struct Case {
    const char* name;
    path file;
    std::uint64_t max_bytes;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"regular", regular, STATE_FILE_MAX_BYTES, std::string("{}")},
      {"FIFO", fifo, STATE_FILE_MAX_BYTES, fail("is a FIFO")},
      {"device", "/dev/zero", STATE_FILE_MAX_BYTES, fail("is a device")},
      {"link to a device", link_to_zero, STATE_FILE_MAX_BYTES, fail("is a symbolic link")},
      {"link to a regular file", link_to_regular, STATE_FILE_MAX_BYTES, fail("is a symbolic link")},
      {"folder", home(), STATE_FILE_MAX_BYTES, fail("is a folder")},
      {"missing", home() / "missing.json", STATE_FILE_MAX_BYTES, fail("No such file or directory")},
      {"at the limit", big, 1001, std::string(1001, 'x')},
      {"over the limit", big, 1000, fail("larger than 1000 bytes")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_state_file(c.file, c.max_bytes), c.expected);
  }
}

// A state file not written yet is no content; anything in its place that cannot be read is
// a failure, never an empty file, so that no caller saves over it.
TEST_F(StateFileTest, OnlyNothingAtThePathReadsAsNoContent) {
  const path regular = home() / "state.json";
  ASSERT_TRUE(write_owner_only(regular, "{}").has_value());
  const path fifo = home() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const path link = home() / "link.json";
  std::filesystem::create_symlink(regular, link);
  const path dangling = home() / "dangling.json";
  std::filesystem::create_symlink(home() / "nothing", dangling);

  struct Case {
    const char* name;
    path file;
    Result<std::optional<std::string>> expected;
  };
  const Case cases[] = {
      {"regular", regular, std::optional<std::string>("{}")},
      {"missing", home() / "missing.json", std::optional<std::string>()},
      {"missing folder", home() / "no-folder" / "state.json", std::optional<std::string>()},
      {"a file where the folder should be", regular / "state.json", std::optional<std::string>()},
      {"FIFO", fifo, fail("is a FIFO")},
      {"folder", home(), fail("is a folder")},
      {"link", link, fail("is a symbolic link")},
      {"dangling link", dangling, fail("is a symbolic link")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_state_file_if_present(c.file), c.expected);
  }
  EXPECT_EQ(read_state_file_if_present(regular, 1), fail("larger than 1 bytes"));
}

// WebKit makes its folders with its own default mode before the agent writes anything.
TEST_F(StateFileTest, OwnFoldersAreNarrowedToTheOwner) {
  const path made_by_library = home() / "app";
  std::filesystem::create_directories(made_by_library / "webview");
  ::chmod(made_by_library.c_str(), 0755);
  ASSERT_TRUE(make_owner_only_dir(made_by_library));
  ASSERT_TRUE(make_owner_only_dir(home() / "app" / "new"));
  for (const path& folder : {made_by_library, home() / "app" / "new"}) {
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  ASSERT_TRUE(write_owner_only(home() / "file", "x"));
  EXPECT_FALSE(make_owner_only_dir(home() / "file"));
}

// An unusable file is moved aside byte for byte, never over an earlier kept one, and only
// the newest few are kept; a file that cannot be moved stays where it is.
TEST_F(StateFileTest, UnusableFilesAreKeptAsideIntactAndBoundedInNumber) {
  const path state = home() / "state.json";
  std::vector<std::string> contents;
  std::vector<path> kept;
  for (std::size_t i = 0; i < KEPT_ASIDE_MAX + 2; ++i) {
    contents.push_back("{\"broken\": " + std::to_string(i));
    ASSERT_TRUE(write_owner_only(state, contents.back()).has_value());
    const auto moved = keep_aside(state, "unparsable");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_EQ(moved->parent_path(), home());
    EXPECT_TRUE(moved->filename().string().starts_with("state.json.kept-"));
    EXPECT_NE(moved->filename().string().find(".unparsable"), std::string::npos);
    EXPECT_EQ(read_state_file(*moved), contents.back());
    kept.push_back(*moved);
  }
  // The two oldest went; the rest are listed oldest first, each with its own bytes.
  const std::vector<path> listed = kept_aside(state);
  ASSERT_EQ(listed.size(), KEPT_ASIDE_MAX);
  for (std::size_t i = 0; i < KEPT_ASIDE_MAX; ++i) {
    EXPECT_EQ(listed[i], kept[i + 2]);
    EXPECT_EQ(read_state_file(listed[i]), contents[i + 2]);
  }
  // Other files of the folder are neither listed nor removed.
  ASSERT_TRUE(write_owner_only(home() / "state.json.tmp", "x").has_value());
  EXPECT_EQ(kept_aside(state).size(), KEPT_ASIDE_MAX);

  EXPECT_FALSE(keep_aside(home() / "missing.json", "unparsable").has_value());
}

// The bound goes by the order the files were kept in, not by their names or the clock: kept
// files that earlier runs named with a later time (the clock was ahead then, or has been set
// back since) are the oldest, and eight files kept at once, under words that sort the other
// way, each get a name of their own, the five last ones staying.
TEST_F(StateFileTest, TheBoundKeepsTheFilesKeptLastWhateverTheClockDid) {
  const path state = home() / "state.json";
  const path earlier_version = home() / "state.json.kept-20991231T235959.999Z.zzz";
  const path clock_ahead = home() / "state.json.kept-20991231T235959.999Z-1.zzz";
  ASSERT_TRUE(write_owner_only(earlier_version, "kept by an earlier version"));
  ASSERT_TRUE(write_owner_only(clock_ahead, "kept while the clock was ahead"));
  EXPECT_EQ(kept_aside(state), (std::vector<path>{earlier_version, clock_ahead}));

  const char* const whys[] = {"zeta", "unparsable", "not-a-pid", "b", "a"};
  std::vector<path> made;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(write_owner_only(state, "file " + std::to_string(i)));
    const auto kept = keep_aside(state, whys[i % 5]);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_TRUE(is_kept_aside_name(kept->filename().string())) << *kept;
    EXPECT_EQ(std::count(made.begin(), made.end(), *kept), 0) << "a name handed out twice";
    made.push_back(*kept);
  }
  const std::vector<path> newest(made.end() - KEPT_ASIDE_MAX, made.end());
  ASSERT_EQ(kept_aside(state), newest);
  for (std::size_t i = 0; i < newest.size(); ++i) {
    EXPECT_EQ(read_state_file(newest[i]), "file " + std::to_string(i + 3));
  }
  EXPECT_FALSE(std::filesystem::exists(earlier_version));
  EXPECT_FALSE(std::filesystem::exists(clock_ahead));
}

// Exactly the names keep_aside makes, today's and an earlier version's, count as kept files;
// nothing else that merely holds ".kept-" is listed, bounded or taken for one.
TEST_F(StateFileTest, OnlyTheNamesKeepAsideMakesAreKeptFiles) {
  struct Case {
    const char* name;
    bool kept;
  };
  const Case cases[] = {
      {"state.json.kept-20260101T101010.123Z-7.unparsable", true},
      {"state.json.kept-20260101T101010.123Z-999999999999999998.unknown-values", true},
      {"state.json.kept-20260101T101010.123Z.unparsable", true},    // an earlier version's
      {"state.json.kept-20260101T101010.123Z.unparsable-2", true},  // its second of one ms
      {"screenpipe.pid.kept-20260101T101010.123Z.not-a-pid", true},
      {"state.json.kept-for-later.txt", false},
      {"state.json.kept-", false},
      {".kept-20260101T101010.123Z-1.unparsable", false},
      {"state.json.kept-20260101T101010.123Z-1", false},
      {"state.json.kept-20260101T101010.123Z-1.", false},
      {"state.json.kept-20260101T101010.123Z-.unparsable", false},
      {"state.json.kept-20260101T101010.123Z-01.unparsable", false},
      {"state.json.kept-20260101T101010.123Z-1000000000000000000.unparsable", false},
      {"state.json.kept-20260101T101010Z.unparsable", false},
      {"state.json.kept-2026-01-01T10:10:10.123Z.unparsable", false},
      {"state.json.kept-20260101T101010.123Z.Unparsable", false},
      {"state.json.kept-20260101T101010.123Z.unparsable.tmp", false},
      {"state.json.kept-20260101T101010.123Z-3.-x", false},
  };
  const path state = home() / "state.json";
  std::vector<path> listed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_kept_aside_name(c.name), c.kept);
    ASSERT_TRUE(write_owner_only(home() / c.name, "x"));
    if (c.kept && std::string_view(c.name).starts_with("state.json."))
      listed.push_back(home() / c.name);
  }
  std::sort(listed.begin(), listed.end());
  std::vector<path> found = kept_aside(state);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, listed);
  // The bound removes none of the other names.
  ASSERT_TRUE(write_owner_only(state, "broken"));
  ASSERT_TRUE(keep_aside(state, "unparsable"));
  for (const Case& c : cases) {
    if (!c.kept) {
      EXPECT_TRUE(std::filesystem::exists(home() / c.name)) << c.name;
    }
  }
}

// Only the file that was read is moved aside: one put in its place since (a save renamed a
// fresh copy over it) stays where it is, whole, and nothing is kept.
TEST_F(StateFileTest, OnlyTheFileThatWasReadIsKeptAside) {
  struct Case {
    const char* name;
    void (*after_reading)(const path& state);
    bool moved;
  };
  const Case cases[] = {
      {"still the same file", [](const path&) {}, true},
      {"written again in place",
       [](const path& state) { ASSERT_TRUE(write_owner_only(state, "{\"broken\": again")); }, true},
      {"replaced by a save",
       [](const path& state) {
         ASSERT_TRUE(write_owner_only(state.string() + ".tmp", "{\"fresh\": true}"));
         std::filesystem::rename(state.string() + ".tmp", state);
       },
       false},
  };
  const path state = home() / "state.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_owner_only(state, "{\"broken\":"));
    FileIdentity was_read;
    ASSERT_TRUE(read_state_file(state, STATE_FILE_MAX_BYTES, &was_read));
    FileIdentity read_again;
    ASSERT_TRUE(read_state_file_if_present(state, STATE_FILE_MAX_BYTES, &read_again));
    EXPECT_EQ(read_again, was_read);
    c.after_reading(state);
    const auto there = read_state_file(state);
    ASSERT_TRUE(there);

    const auto kept = keep_aside(state, "unparsable", was_read);
    ASSERT_EQ(kept.has_value(), c.moved);
    if (c.moved) {
      EXPECT_FALSE(std::filesystem::exists(state));
      EXPECT_EQ(read_state_file(*kept), *there);
      std::filesystem::remove(*kept);
      continue;
    }
    EXPECT_NE(kept.error().find("the file changed since it was read"), std::string::npos)
        << kept.error();
    EXPECT_EQ(read_state_file(state), *there);
    // Nothing kept, and no second name of the file left behind.
    for (const auto& entry : std::filesystem::directory_iterator(home())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("state.json.")) << entry.path();
    }
  }
  EXPECT_FALSE(keep_aside(state.string() + ".gone", "unparsable", FileIdentity{1, 2}));
}

// Run under the refusing filesystem stand-in (the ctest runs named refusing_fs.*), this
// shows the stand-in is in effect, so that those runs take the ways that never replace.
TEST_F(StateFileTest, TheRefusingFilesystemStandInRefusesWhatItSays) {
  const char* mode = std::getenv("FRAMEWELL_REFUSING_FS");
  if (mode == nullptr) GTEST_SKIP() << "not under the refusing filesystem stand-in";
  ASSERT_TRUE(write_owner_only(home() / "a", "a"));
  errno = 0;
  EXPECT_EQ(::renameat2(AT_FDCWD, (home() / "a").c_str(), AT_FDCWD, (home() / "b").c_str(),
                        RENAME_NOREPLACE),
            -1);
  EXPECT_EQ(errno, EINVAL);
  const bool links_refused = std::string_view(mode) == "no-links";
  errno = 0;
  EXPECT_EQ(::link((home() / "a").c_str(), (home() / "c").c_str()), links_refused ? -1 : 0);
  if (links_refused) {
    EXPECT_EQ(errno, EPERM);
  }
}

}  // namespace
}  // namespace framewell::fs
