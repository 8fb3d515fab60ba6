#include "base/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/fs.h"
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

}  // namespace
}  // namespace framewell::fs
