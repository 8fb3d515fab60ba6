#include "diagnostics/archive.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/ids.h"
#include "support/temp_home.h"

namespace framewell::diagnostics {
namespace {

using namespace std::chrono_literals;

class ArchiveHelpers : public support::TempHomeTest {
 protected:
  CollectionControl control_{std::chrono::steady_clock::now() + 1h};
};

TEST_F(ArchiveHelpers, DigestOfAnEmptyFileIsTheHashOfNoBytes) {
  ASSERT_TRUE(fs::write_owner_only(home() / "empty", ""));
  auto digest = digest_file(home() / "empty", control_);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(digest->length, 0u);
  EXPECT_EQ(digest->sha256_hex, ids::sha256_hex(""));
}

TEST_F(ArchiveHelpers, AVanishedSourceWritesNoEntryAndACopyStopsAtTheGivenLength) {
  auto zip = ZipWriter::create(home() / "a.zip");
  ASSERT_TRUE(zip);
  auto missing = append_file(*zip, home() / "gone.log", "gone.log", control_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // A file that grew after it was measured is cut at the measured length; one that is
  // shorter than announced gives what could be read.
  ASSERT_TRUE(fs::write_owner_only(home() / "grown.log", std::string(200'000, 'g')));
  std::FILE* file = std::fopen((home() / "grown.log").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(zip->start_entry("grown.log"));
  auto copied = copy_checked(file, 150'000, *zip, control_);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 150'000u);
  std::rewind(file);
  ASSERT_TRUE(zip->start_entry("shrunk.log"));
  auto short_copy = copy_checked(file, 500'000, *zip, control_);
  std::fclose(file);
  ASSERT_TRUE(short_copy);
  EXPECT_EQ(*short_copy, 200'000u);
  EXPECT_TRUE(zip->finish());
}

TEST_F(ArchiveHelpers, APassedDeadlineStopsTheCopy) {
  auto zip = ZipWriter::create(home() / "a.zip");
  ASSERT_TRUE(zip);
  ASSERT_TRUE(fs::write_owner_only(home() / "big.log", std::string(1'000'000, 'b')));
  CollectionControl expired(std::chrono::steady_clock::now());
  auto copied = append_file(*zip, home() / "big.log", "big.log", expired);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Diagnostics collection timed out; retry diagnostics");
}

}  // namespace
}  // namespace framewell::diagnostics
