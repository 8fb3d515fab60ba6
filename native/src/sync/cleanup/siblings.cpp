/*
 * Removes leftover files whose names start with the name of an evicted video. The database rows
 * are first read in full into a plan grouped by folder, then each planned folder is listed once
 * and its entries are matched by name against that plan. A file goes only when its path, its age
 * and the absence of its video all agree; entries that don't qualify are skipped without an error.
 * Rows or listings that can't be read end the run, while a file that can't be deleted is only
 * logged.
 */
#include "sync/cleanup/siblings.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/standard_error.h"
#include "base/text/json.h"
#include "base/text/utf8.h"
#include "base/time/time.h"
#include "sync/cleanup/statements.h"
#include "sync/cleanup/storage.h"

namespace framewell::sync::cleanup {

namespace {

namespace stdfs = std::filesystem;
using time::SystemTime;

constexpr std::string_view SIBLING_MARK = ".sb-";

// RFC 3339, else "%Y-%m-%d %H:%M:%S" taken as UTC.
std::optional<SystemTime> eviction_time(const std::string& text) {
  if (auto parsed = time::parse_rfc3339(text)) return *parsed;
  std::tm fields{};
  std::istringstream input(text);
  input.imbue(std::locale::classic());
  input >> std::get_time(&fields, "%Y-%m-%d %H:%M:%S");
  // The whole text must be consumed: "2024-05-01 10:00:00.5" is refused because ".5" is left over.
  if (input.fail() || input.peek() != std::char_traits<char>::eof()) return std::nullopt;
  // timegm reads the fields as UTC, where mktime would shift them by the machine's time zone.
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::from_time_t(::timegm(&fields)));
}

// Gone: reading its metadata without following links fails with "not found".
bool is_gone(const stdfs::path& path) {
  std::error_code error;
  // Other errors, such as denied access, give a different type, so a path that can't be checked
  // counts as present and its siblings stay. A dangling link counts as present too.
  return stdfs::symlink_status(path, error).type() == stdfs::file_type::not_found;
}

SystemTime modification_time(const struct stat& info) {
  return SystemTime(std::chrono::seconds(info.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(info.st_mtim.tv_nsec));
}

}  // namespace

Result<SiblingSweep> delete_evicted_video_siblings(const sqlite::Connection& connection) {
  for (std::string_view column : {"evicted_at", "session_id"}) {
    auto present = has_column(connection, "video_chunks", column);
    if (!present) return fail(std::move(present.error()));
    if (!*present) return SiblingSweep{};
  }
  auto end = aliased_column_expr_or_none(connection, "video_chunks", "vc");
  if (!end) return fail(std::move(end.error()));
  if (!*end) return SiblingSweep{};

  const SystemTime now = time::system_now();
  // A NULL end time makes the comparison NULL, which drops the row, so a chunk with no recorded
  // end keeps its siblings.
  auto statement = connection.prepare(
      fmt::format("SELECT vc.file_path, vc.evicted_at\n"
                  "FROM video_chunks vc WHERE vc.file_path <> '' AND vc.session_id IS NOT NULL\n"
                  "AND {} < CAST(strftime('%s', 'now') AS REAL)\n"
                  "AND vc.evicted_at IS NOT NULL",
                  **end));
  if (!statement) return fail("Failed to query evicted video paths: {}", statement.error());

  // Folder -> video file name -> eviction time; a later row replaces an earlier one.
  std::map<stdfs::path, std::map<std::string, SystemTime>> plan;
  for (bool first = true;; first = false) {
    auto more = statement->step();
    if (!more) {
      if (first) return fail("Failed to read evicted video paths: {}", more.error());
      return fail("Failed to read evicted video path: {}", more.error());
    }
    if (!*more) break;
    auto path_text = statement->read_text(0);
    if (!path_text) return fail("Failed to read evicted video path: {}", path_text.error());
    auto evicted_text = statement->read_text(1);
    if (!evicted_text) return fail("Failed to read evicted video path: {}", evicted_text.error());

    const auto evicted = eviction_time(*evicted_text);
    // An unreadable or future eviction time passes over this one row instead of failing the sweep.
    if (!evicted || *evicted > now) continue;
    const stdfs::path video(*path_text);
    if (video.extension() != ".mp4") continue;
    if (!is_allowed_cleanup_path(video) || !is_gone(video)) continue;
    const std::string name = video.filename().string();
    if (!video.has_parent_path() || name.empty() || !utf8::is_valid(name)) continue;
    plan[video.parent_path()][name] = *evicted;
  }

  SiblingSweep swept;
  for (const auto& [folder, videos] : plan) {
    std::error_code error;
    stdfs::directory_iterator it(folder, error);
    if (error) {
      if (error == std::errc::no_such_file_or_directory) continue;
      return fail("Failed to scan video siblings in {}: {}", folder.string(), error.message());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the check
    // after it reports the error.
    for (; it != stdfs::directory_iterator(); it.increment(error)) {
      const stdfs::path entry = it->path();
      const std::string name = entry.filename().string();
      if (!utf8::is_valid(name)) continue;
      // In "a.mp4.sb-1f" the last mark is at 5, giving the video "a.mp4"; "a.mp4.sb-" has nothing
      // after the mark (5 + 4 == 9) and is skipped.
      const auto mark = name.rfind(SIBLING_MARK);
      if (mark == std::string::npos || mark + SIBLING_MARK.size() == name.size()) continue;
      auto video = videos.find(name.substr(0, mark));
      if (video == videos.end()) continue;

      struct stat info {};
      // lstat doesn't follow links, so a symlink fails the regular-file test and is left alone.
      if (::lstat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (modification_time(info) > video->second) continue;
      // The video is checked again right before the deletion, since a file of that name may have
      // appeared after the plan was built.
      if (!is_allowed_cleanup_path(entry) || !is_gone(folder / video->first)) continue;

      auto removed = remove_recording_file(entry);
      if (!removed) {
        standard_error::print_line("[cleanup] Failed to delete video sibling {}: {}",
                                   entry.string(), removed.error());
        continue;
      }
      // An empty result adds nothing to the totals.
      if (!*removed) continue;
      ++swept.files;
      swept.bytes += **removed;
    }
    if (error) return fail("Failed to read video sibling: {}", error.message());
  }
  return swept;
}

}  // namespace framewell::sync::cleanup
