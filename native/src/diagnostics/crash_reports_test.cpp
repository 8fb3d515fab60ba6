#include "diagnostics/crash_reports.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/fs.h"
#include "diagnostics/archive.h"
#include "support/odd_files.h"
#include "support/temp_home.h"

namespace framewell::diagnostics {
namespace {

using namespace std::chrono_literals;

class CrashReports : public support::TempHomeTest {};

// Anyone may put anything in a reports folder under a report's name: a FIFO must hold
// nothing up, a link must not be followed, and the real reports beside them still go in.
TEST_F(CrashReports, OddFilesAmongTheReportsAreLeftOutWithoutWaiting) {
  const auto folder = home() / "Library/Logs/DiagnosticReports";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(fs::write_owner_only(folder / "screenpipe-2026-12-17-100000.ips", "{\"a\":1}"));
  std::vector<std::filesystem::path> odd;
  for (const auto& kind : support::odd_files()) {
    odd.push_back(folder / ("velto-framewell-" + std::to_string(odd.size() + 1) + ".crash"));
    kind.make(odd.back());
  }
  support::FifoWatch watch(odd);
  auto zip = ZipWriter::create(home() / "bundle.zip");
  ASSERT_TRUE(zip);
  const CollectionControl control(std::chrono::steady_clock::now() + 1h);

  auto added = append_macos_crash_reports(*zip, {{"user", folder}}, control);

  EXPECT_EQ(watch.releases(), 0) << "the collection waited on a FIFO";
  ASSERT_TRUE(added) << added.error();
  // The real report and collection.json.
  EXPECT_EQ(added->entries, 2u);
  EXPECT_TRUE(zip->finish());
}

}  // namespace
}  // namespace framewell::diagnostics
