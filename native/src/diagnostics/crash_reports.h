// The macOS crash reports of the last 14 days that belong to the capture engine or to this
// program, copied whole into the diagnostics archive with a summary of what each
// crash-report folder gave. On Linux the folders do not exist; the summary then reports
// them as "unavailable".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "diagnostics/control.h"
#include "diagnostics/zip_writer.h"

namespace framewell::diagnostics {

inline constexpr std::chrono::seconds kCrashReportLookback{14 * 24 * 3600};

struct CrashReportDir {
  std::string label;
  std::filesystem::path folder;
};

// ("system", "/Library/Logs/DiagnosticReports"), then ("user", ~/Library/Logs/
// DiagnosticReports) when the home directory is known.
std::vector<CrashReportDir> macos_crash_report_dirs();

// "screenpipe" or "velto-framewell", "-" or "_", a digit, ... ".ips" or ".crash", compared
// in lower case.
bool is_crash_report_name(std::string_view file_name);

// A source's status from how many reports it took and how many errors it met: "collected",
// "partial" (some taken, some failed), "no_recent_matching_reports" or "unavailable".
std::string crash_report_status(std::size_t included, std::size_t errors);

struct CrashReportsAdded {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

// Writes the recent matching reports and then "macos-crash-reports/collection.json".
Result<CrashReportsAdded> append_macos_crash_reports(ZipWriter& zip,
                                                     const std::vector<CrashReportDir>& dirs,
                                                     const CollectionControl& control);

}  // namespace framewell::diagnostics
