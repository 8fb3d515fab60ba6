// The diagnostics archive: the live-state documents, a consistent snapshot of the capture
// engine's database, the engine's files with an inventory of its media, the program's log
// and log-queue files (log lines redacted on the way in), recent crash reports and, last,
// a manifest. Everything streams through temporary files: nothing is held whole in memory,
// and nothing outside temporary files is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "base/version.h"
#include "diagnostics/archive.h"
#include "diagnostics/control.h"
#include "diagnostics/crash_reports.h"

namespace framewell::diagnostics {

inline constexpr std::uint64_t kArchiveLimitBytes = 2'147'483'648ull;
inline constexpr std::string_view kAppVersion = PROGRAM_VERSION;

// The finished archive; its temporary file is deleted when this is destroyed.
struct DiagnosticsBundle {
  TempFile archive;
  std::uint64_t length = 0;
  std::string sha256_hex;
};

struct BundleRequest {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> app_data_dir;
  std::vector<CrashReportDir> crash_report_dirs;
  std::string bundle_id;
  std::string created_at;
  std::string machine_id;
  // (entry name, document), written first in this order.
  std::vector<std::pair<std::string, json::Json>> documents;
};

// Whether a file below the engine's "data" folder is recording metadata, copied whole:
// stop.json, track.json, intake.json, *.timing.json, attempt-*.json.
bool is_recording_metadata(const std::filesystem::path& relative);

// Whether a file of the application data directory goes into the archive, whether its
// lines are redacted on the way (the program's and the engine's log files), and whether it
// is a live database (the log queue) that goes in as a copy made through SQLite; its -wal
// and -shm files are then not taken, the copy holds what they add.
struct AppSupportSelection {
  bool selected = false;
  bool log_file = false;
  bool live_database = false;
};
AppSupportSelection select_app_support_file(const std::filesystem::path& relative);

Result<DiagnosticsBundle> build_bundle(BundleRequest request, const CollectionControl& control);

}  // namespace framewell::diagnostics
