#include "diagnostics/archive.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/files/fs.h"
#include "base/ids.h"
#include "support/odd_files.h"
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

// The collection lists regular files only, but something else may take a file's place
// before it is copied: a FIFO would hold the collection, a folder would fail the bundle.
TEST_F(ArchiveHelpers, ASourceReplacedByAnOddFileWritesNoEntry) {
  auto zip = ZipWriter::create(home() / "a.zip");
  ASSERT_TRUE(zip);
  int made = 0;
  for (const auto& kind : support::odd_files()) {
    SCOPED_TRACE(kind.name);
    const auto source = home() / ("odd-" + std::to_string(++made) + ".log");
    kind.make(source);
    support::FifoWatch watch({source});
    auto copied = append_file(*zip, source, "odd.log", control_);
    EXPECT_EQ(watch.releases(), 0) << "the copy waited on a FIFO";
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_FALSE(*copied);
  }
  EXPECT_TRUE(zip->finish());
}

TEST_F(ArchiveHelpers, ALongLogLineIsRedactedWholeSoATokenAcrossAChunkDoesNotLeak) {
  // Lines far over a megabyte, with a token straddling a 64 KiB chunk boundary past the
  // first megabyte, and a bearer token at the very end of an unterminated last line.
  const std::string secret = "s3cr3t-value-that-must-not-leak";
  const std::size_t straddle = 17 * kChunkBytes - 10;
  std::string line(straddle, 'a');
  line += " access_token=" + secret + " ";
  line.resize(straddle + 3 * kChunkBytes, 'b');
  const std::string text =
      line + "\nshort line\n" + std::string(2 * 1024 * 1024, 'c') + " Bearer " + secret;
  ASSERT_TRUE(fs::write_owner_only(home() / "long.log", text));

  auto zip = ZipWriter::create(home() / "a.zip");
  ASSERT_TRUE(zip);
  auto copied = append_file(*zip, home() / "long.log", "long.log", control_, CopyMode::Redacted);
  ASSERT_TRUE(copied) << copied.error();
  ASSERT_TRUE(zip->finish());
  std::string entry;
  std::FILE* pipe = ::popen(("unzip -p " + (home() / "a.zip").string()).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[65536];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    entry.append(buffer, got);
  ::pclose(pipe);

  EXPECT_EQ(entry.size(), **copied);
  for (std::size_t piece = 0; piece + 6 <= secret.size(); ++piece)
    ASSERT_EQ(entry.find(secret.substr(piece, 6)), std::string::npos) << piece;
  EXPECT_NE(entry.find("access_token=[REDACTED] bbb"), std::string::npos);
  EXPECT_NE(entry.find("\nshort line\nccc"), std::string::npos);
  EXPECT_TRUE(entry.ends_with(" Bearer [REDACTED]"));
}

TEST_F(ArchiveHelpers, ACancelDuringALongCopyEndsItWithinOneChunk) {
  // A source of endless bytes that calls the collection off as soon as it is first read.
  struct Source {
    CollectionControl* control;
    std::size_t bytes = 0;
  } source{&control_};
  cookie_io_functions_t io{};
  io.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
    auto* state = static_cast<Source*>(cookie);
    state->control->cancel();
    state->bytes += size;
    std::memset(buffer, 'x', size);
    return static_cast<ssize_t>(size);
  };
  std::FILE* file = ::fopencookie(&source, "r", io);
  ASSERT_NE(file, nullptr);
  auto zip = ZipWriter::create(home() / "a.zip");
  ASSERT_TRUE(zip);
  ASSERT_TRUE(zip->start_entry("endless.log"));
  auto copied = copy_checked(file, 100 * kChunkBytes, *zip, control_);
  std::fclose(file);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Diagnostics collection cancelled");
  // One chunk read (and what the stream buffers ahead), not the hundred asked for.
  EXPECT_LE(source.bytes, 2 * kChunkBytes);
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
