#include "diagnostics/crash_reports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "diagnostics/zip_writer.h"
#include "support/odd_files.h"
#include "support/temp_home.h"

namespace framewell::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Whether this process has `file` open.
bool open_here(const stdfs::path& file) {
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    if (stdfs::read_symlink(entry.path(), link_error) == file) return true;
  }
  return false;
}

class CrashReportsTest : public support::TempHomeTest {
 protected:
  CollectionControl control_{std::chrono::steady_clock::now() + 1h};
};

// The walk lists two reports as regular files; while the first is copied, a FIFO takes the
// second's place. Opening it must neither wait for a writer nor copy it: it is recorded as
// a report that could not be opened. The swap must land while the first report is still
// open (after that, the second may already be open); a run where it did not is made again
// with larger reports.
TEST_F(CrashReportsTest, AFifoTakingAListedReportsPlaceHangsNothing) {
  const stdfs::path folder = stdfs::canonical(home()) / "reports";
  const stdfs::path reports[] = {folder / "screenpipe-1.ips", folder / "screenpipe-2.ips"};
  std::mt19937 random(7);
  std::size_t size = 4 << 20;
  for (int attempt = 0; attempt < 6; ++attempt, size *= 2) {
    SCOPED_TRACE(size);
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    for (const auto& report : reports) std::ofstream(report, std::ios::binary) << bytes;

    // Whichever report is opened first is copied while the other is swapped for a FIFO.
    std::atomic<bool> swapped_in_time{false};
    stdfs::path swapped;
    std::jthread swapper([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (int first = 0; first < 2; ++first) {
          if (!open_here(reports[first])) continue;
          const stdfs::path fifo = folder / "fifo";
          ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
          swapped = reports[1 - first];
          stdfs::rename(fifo, swapped);
          swapped_in_time = open_here(reports[first]);
          return;
        }
      }
    });
    support::FifoWatch watch({reports[0], reports[1]});
    auto zip = ZipWriter::create(home() / "bundle.zip");
    ASSERT_TRUE(zip);
    auto added = append_macos_crash_reports(*zip, {{"user", folder}}, control_);
    swapper.request_stop();
    swapper.join();
    EXPECT_EQ(watch.releases(), 0) << "the collection waited on a FIFO";
    ASSERT_TRUE(added) << added.error();
    if (!swapped_in_time) continue;
    EXPECT_EQ(added->entries, 2u) << "the FIFO was copied as a report";
    return;
  }
  FAIL() << "the second report was never swapped while the first was copied";
}

}  // namespace
}  // namespace framewell::diagnostics
