/*
 * Copies recent crash reports from the given folders into the zip, then adds a JSON summary of
 * what each folder gave. Each regular file the walk finds must pass the name, open and age tests
 * before it is copied. A file that cannot be opened or inspected is noted among its folder's
 * errors and the walk goes on, while a failure in writing the archive ends the whole collection.
 * The byte total runs across all folders, so the size limit applies to them together.
 */
#include "diagnostics/crash_reports.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/text/json.h"
#include "base/text/strings.h"
#include "cloud_logs/sink.h"
#include "diagnostics/archive.h"
#include "diagnostics/walk.h"

namespace framewell::diagnostics {
namespace {

constexpr std::uint64_t kArchiveLimitBytes = 2'147'483'648ull;
constexpr std::string_view kEntryPrefix = "macos-crash-reports/";

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

// Two reports and one error give "partial", while no reports and one error give "unavailable". A
// folder that was read without trouble but held nothing suitable is thus told apart from one that
// could not be read.
std::string crash_report_status(std::size_t included, std::size_t errors) {
  if (included > 0) return errors == 0 ? "collected" : "partial";
  return errors == 0 ? "no_recent_matching_reports" : "unavailable";
}

std::vector<CrashReportDir> macos_crash_report_dirs() {
  std::vector<CrashReportDir> dirs{{"system", "/Library/Logs/DiagnosticReports"}};
  if (auto home = fs::home_dir())
    dirs.push_back({"user", *home / "Library/Logs/DiagnosticReports"});
  return dirs;
}

bool is_crash_report_name(std::string_view file_name) {
  const std::string name = strings::to_ascii_lower(file_name);
  if (!name.ends_with(".ips") && !name.ends_with(".crash")) return false;
  for (std::string_view owner : {"screenpipe", "velto-framewell"}) {
    // The length test keeps both indexed reads inside the name. In "screenpipe-2026.ips" the owner
    // fills indexes 0 to 9, index 10 is the '-' and index 11 the '2', so it matches;
    // "screenpipe-helper.ips" fails on the 'h'.
    if (name.size() > owner.size() + 1 && name.starts_with(owner) &&
        (name[owner.size()] == '-' || name[owner.size()] == '_') &&
        name.size() > owner.size() + 1 && name[owner.size() + 1] >= '0' &&
        name[owner.size() + 1] <= '9')
      return true;
  }
  return false;
}

Result<CrashReportsAdded> append_macos_crash_reports(ZipWriter& zip,
                                                     const std::vector<CrashReportDir>& dirs,
                                                     const CollectionControl& control) {
  const auto cutoff = std::chrono::system_clock::now() - kCrashReportLookback;
  CrashReportsAdded added;
  json::Json sources = json::Json::array();

  for (const auto& dir : dirs) {
    if (auto checked = control.check(); !checked) return fail(checked.error());
    json::Json included = json::Json::array();
    json::Json errors = json::Json::array();
    WalkOptions options;
    options.max_depth = 2;
    options.follow_root = false;
    auto walked = walk(
        dir.folder, options,
        [&](const WalkItem& item) -> Result<void> {
          if (auto checked = control.check(); !checked) return fail(checked.error());
          if (item.type != std::filesystem::file_type::regular) return {};
          if (!is_crash_report_name(item.path.filename().string())) return {};
          // Listed as a regular file, but something else may have taken its place.
          auto file = open_for_copy(item.path);
          if (!file) {
            errors.push_back(fmt::format("{}: {}", item.path.string(), file.error().text));
            return {};
          }
          struct stat info {};
          // Inspects the open descriptor and not the path, so the age and length belong to the
          // very file that is copied, even if the path is replaced meanwhile.
          if (::fstat(::fileno(file->get()), &info) != 0) {
            errors.push_back(fmt::format("{}: {}", item.path.string(), errno_text(errno)));
            return {};
          }
          auto modified =
              std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                    std::chrono::nanoseconds(info.st_mtim.tv_nsec));
          // Old reports are skipped without an error, so a folder holding only those ends as
          // "no_recent_matching_reports".
          if (modified < cutoff) return {};
          auto relative = item.path.lexically_relative(dir.folder);
          // For a path outside the folder the relative form is empty or starts with "..", and the
          // entry name would leave its label's folder in the archive.
          if (relative.empty() || *relative.begin() == "..") return fail("prefix not found");
          const auto length = static_cast<std::uint64_t>(info.st_size);
          // Counted before the entry is started, so a report that would pass the limit is refused
          // before any of it is written.
          added.bytes += length;
          if (added.bytes > kArchiveLimitBytes)
            return fail("macOS crash reports exceed the diagnostics archive limit");
          const std::string name =
              fmt::format("{}{}/{}", kEntryPrefix, dir.label, relative.generic_string());
          if (auto started = zip.start_entry(name); !started)
            return fail(zip_error(started.error()));
          auto copied = copy_checked(file->get(), length, zip, control);
          if (!copied)
            return fail("Failed to archive macOS crash report {}: {}", item.path.string(),
                        copied.error());
          // The length was fixed by fstat, so a file cut short since then yields fewer bytes. Its
          // entry is already started, so this ends the collection instead of becoming one more
          // noted error.
          if (*copied < length)
            return fail("macOS crash report changed during collection: {}", item.path.string());
          included.push_back(name);
          ++added.entries;
          return {};
        },
        [&](const WalkError& error) -> Result<void> {
          errors.push_back(error.text);
          return {};
        });
    if (!walked) return fail(walked.error());
    json::Json source = json::Json::object();
    source["directory"] = dir.folder.string();
    // Both counts have to be read before the arrays are moved out just below.
    source["status"] = crash_report_status(included.size(), errors.size());
    source["errors"] = std::move(errors);
    source["included"] = std::move(included);
    source["source"] = dir.label;
    sources.push_back(std::move(source));
  }

  json::Json collection = json::Json::object();
  collection["collected_at_utc"] = cloud_logs::event_timestamp(std::chrono::system_clock::now());
  // Written out by hand, not derived from kCrashReportLookback, so the two must change together.
  collection["lookback_days"] = 14;
  collection["sources"] = std::move(sources);
  const std::string text = json::dump_pretty(collection);
  if (auto started = zip.start_entry(std::string(kEntryPrefix) + "collection.json"); !started)
    return fail(zip_error(started.error()));
  if (auto wrote = zip.write(text); !wrote) return fail(io_error(wrote.error()));
  // The summary counts as an entry too: one copied report gives a total of 2.
  added.entries += 1;
  added.bytes += text.size();
  return added;
}

}  // namespace framewell::diagnostics
