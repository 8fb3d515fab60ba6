#include "sync/cleanup/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/deep_tree.h"
#include "support/temp_home.h"

namespace framewell::sync::cleanup {
namespace {

namespace stdfs = std::filesystem;

class RecordingStorage : public support::TempHomeTest {
 protected:
  stdfs::path root() const { return home() / ".screenpipe"; }
  void file(const stdfs::path& path, std::size_t bytes) const {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
  }
};

TEST_F(RecordingStorage, CountsOnlyWhatTheRulesName) {
  EXPECT_EQ(*get_recording_disk_usage(), 0U);  // no .screenpipe at all

  file(root() / "a.mp4", 1'000);
  file(root() / "b.wav", 500);
  file(root() / "notes.txt", 7);
  file(root() / "db.sqlite", 9);
  file(root() / "X.MP4", 1'000);
  file(root() / ".mp4", 3);
  file(root() / "data" / "2024" / "chunk.tmp", 10);
  file(root() / "data" / "v.mp4", 20);
  file(root() / "velto-preview-images" / "p" / "1.jpg", 30);
  file(root() / "other" / "v.mp4", 1'000);
  file(home() / "elsewhere" / "big.mp4", 5'000);
  stdfs::create_symlink(home() / "elsewhere" / "big.mp4", root() / "data" / "link.mp4");
  stdfs::create_symlink(home() / "elsewhere" / "big.mp4", root() / "root-link.mp4");
  file(home() / "elsewhere" / "dir" / "inside.mp4", 5'000);
  stdfs::create_symlink(home() / "elsewhere" / "dir", root() / "data" / "linked-dir");
  // A sparse file counts by its logical size.
  file(root() / "data" / "sparse.mp4", 0);
  ASSERT_EQ(::truncate((root() / "data" / "sparse.mp4").c_str(), 1'000'000), 0);

  EXPECT_EQ(*get_recording_disk_usage(), 1'000U + 500 + 10 + 20 + 30 + 1'000'000);
}

TEST_F(RecordingStorage, ALinkedDataFolderIsNotEnteredButALinkedRootIs) {
  file(home() / "real-data" / "v.mp4", 100);
  stdfs::create_directories(root());
  stdfs::create_directory_symlink(home() / "real-data", root() / "data");
  EXPECT_EQ(*get_recording_disk_usage(), 0U);

  stdfs::remove(root() / "data");
  stdfs::rename(root(), home() / "real-root");
  file(home() / "real-root" / "data" / "v.mp4", 40);
  stdfs::create_directory_symlink(home() / "real-root", root());
  EXPECT_EQ(*get_recording_disk_usage(), 40U);
}

TEST_F(RecordingStorage, AFolderThatCannotBeWalkedFailsTheWholeMeasure) {
  file(root() / "data" / "v.mp4", 10);
  support::make_too_deep_tree(root() / "data" / "deep");
  auto measured = get_recording_disk_usage();
  support::remove_too_deep_tree(root() / "data" / "deep");
  ASSERT_FALSE(measured);
  EXPECT_TRUE(measured.error().starts_with("Could not measure recording storage: "));
}

TEST_F(RecordingStorage, AllowedCleanupPaths) {
  file(root() / "data" / "v.mp4", 1);
  file(home() / ".screenpipe-old" / "v.mp4", 1);
  file(home() / "outside.mp4", 1);
  stdfs::create_symlink(home() / "outside.mp4", root() / "data" / "escape.mp4");
  stdfs::create_directory_symlink(home(), root() / "up");
  struct Case {
    stdfs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {root() / "data" / "v.mp4", true},
      {root() / "data" / "missing.mp4", true},
      {root() / "missing-dir" / "missing.mp4", false},
      {home() / ".screenpipe-old" / "v.mp4", false},
      {root() / "data" / "escape.mp4", false},
      {root() / "up" / "outside.mp4", false},
      {root() / "data" / ".." / ".." / "outside.mp4", false},
      {home() / "outside.mp4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_allowed_cleanup_path(c.path), c.allowed);
  }
}

}  // namespace
}  // namespace framewell::sync::cleanup
