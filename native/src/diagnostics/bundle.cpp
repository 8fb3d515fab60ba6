/*
 * Gathers the parts of a diagnostics bundle into one ZIP in a temporary file and hashes it.
 * build_bundle stages a database snapshot first, then writes the request's documents, the
 * snapshot, the engine folder, selected app-support files, crash reports, the media inventory and
 * last the manifest. Build carries the running totals and the skipped files through these steps,
 * and the manifest is made from them. A file that vanishes during a walk is noted as skipped,
 * while a cancel or a passed deadline ends the build with an error, and the temporary files then
 * delete themselves.
 */
#include "diagnostics/bundle.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/files/state_file.h"
#include "base/time/time.h"
#include "diagnostics/db_snapshot.h"
#include "diagnostics/walk.h"
#include "observability/log.h"

namespace framewell::diagnostics {
namespace {

namespace stdfs = std::filesystem;

// SQLite keeps recent changes in the -wal file and an index to them in -shm, so the three belong
// to one database and are treated alike.
constexpr std::string_view kDatabaseFiles[] = {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm"};
constexpr std::string_view kFailureFolder = "cloud-logs.failures";

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// "2026-01-02T03:04:05.5Z"-style text with as few fraction digits (3, 6, 9) as hold it.
std::string inventory_time(const struct timespec& at) {
  // The fraction grows in steps of three digits: 500,000,000 ns divides by a million and gets 3,
  // 2,000 ns gets 6, 1,500 ns gets 9, and a whole second gets none.
  int digits = at.tv_nsec == 0               ? 0
               : at.tv_nsec % 1'000'000 == 0 ? 3
               : at.tv_nsec % 1'000 == 0     ? 6
                                             : 9;
  time::SystemTime time{std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec)};
  return time::format_rfc3339(time, digits, time::UtcSuffix::Z);
}

// The running state of one build: the archive, its totals and the skipped files.
class Build {
 public:
  // Keeps references only: the writer and the control have to outlive the Build.
  Build(ZipWriter& zip, const CollectionControl& control) : zip_(zip), control_(control) {}

  Result<void> count(std::uint64_t bytes, std::uint64_t entries = 1) {
    total_bytes_ += bytes;
    entries_ += entries;
    if (total_bytes_ > kArchiveLimitBytes)
      return fail("Diagnostics archive exceeds the 2 GB limit");
    return {};
  }

  // Copies a selected file; a file gone since the listing becomes a skipped file.
  Result<void> take(const stdfs::path& source, const std::string& name, CopyMode mode) {
    auto copied = append_file(zip_, source, name, control_, mode);
    if (!copied) return fail(copied.error());
    if (!*copied) {
      skipped_.push_back(source.string());
      return {};
    }
    return count(**copied);
  }

  void skip(std::string text) { skipped_.push_back(std::move(text)); }

  std::uint64_t entries() const { return entries_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  ZipWriter& zip_;
  const CollectionControl& control_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::vector<std::string> skipped_;
};

// A live database of ours (the log queue, open in this process) goes in as a copy made
// through SQLite; opening its files here would drop the locks its connection holds on them.
// One that cannot be copied is named among the skipped files: the rest of the bundle is
// still worth having.
Result<void> take_live_database(Build& build, const stdfs::path& source, const std::string& name,
                                const CollectionControl& control) {
  auto staged = snapshot_sqlite_db(source, "Cloud log", control);
  if (!staged) {
    // The snapshot can also fail because the collection was cancelled or ran out of time. Asking
    // the control again tells that apart from a database problem, so a cancel ends the build
    // instead of passing for a skipped file.
    if (auto checked = control.check(); !checked) return fail(checked.error());
    build.skip(staged.error());
    return {};
  }
  if (!*staged) {  // gone since the listing
    build.skip(source.string());
    return {};
  }
  return build.take((*staged)->path(), name, CopyMode::AsIs);
}

std::string manifest_text(const BundleRequest& request, const Build& build) {
  json::OrderedJson manifest = json::OrderedJson::object();
  manifest["bundle_id"] = request.bundle_id;
  manifest["created_at"] = request.created_at;
  manifest["app_version"] = kAppVersion;
  manifest["machine_id"] = request.machine_id;
  manifest["os"] = "macos x86_64";
  // Covers the entries counted so far. The manifest itself is not counted, so with one document, a
  // snapshot and an inventory this says 3 while the archive ends up with 4 entries.
  manifest["file_count"] = build.entries();
  manifest["uncompressed_bytes"] = build.total_bytes();
  manifest["skipped_files"] = build.skipped();
  return json::dump_pretty(manifest);
}

Result<void> write_inventory_line(std::FILE* inventory, const stdfs::path& path,
                                  const stdfs::path& relative, bool included) {
  json::Json line = json::Json::object();
  line["included"] = included;
  line["path"] = relative.generic_string();
  struct stat info {};
  // lstat describes the item itself and follows no link. A file that is already gone still gets
  // its line, with the reason in "error" and null for size and time.
  if (::lstat(path.c_str(), &info) == 0) {
    line["error"] = nullptr;
    line["size"] = static_cast<std::uint64_t>(info.st_size);
    line["modified"] = inventory_time(info.st_mtim);
  } else {
    line["error"] = errno_text(errno);
    line["size"] = nullptr;
    line["modified"] = nullptr;
  }
  std::string text = json::dump_compact(line) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), inventory) != text.size())
    return fail(io_error(errno_text(errno)));
  return {};
}

}  // namespace

// Only the last part of the path counts: data/a/attempt-2.json matches, data/a/attempt-2.mp4 does
// not.
bool is_recording_metadata(const stdfs::path& relative) {
  if (!relative.has_filename()) return false;
  const std::string name = relative.filename().string();
  return name == "stop.json" || name == "track.json" || name == "intake.json" ||
         name.ends_with(".timing.json") ||
         (name.starts_with("attempt-") && name.ends_with(".json"));
}

AppSupportSelection select_app_support_file(const stdfs::path& relative) {
  // What lies inside the failure folder is taken under any name; the empty check comes first
  // because an empty path has no first part to read.
  if (!relative.empty() && *relative.begin() == kFailureFolder) return {true, false};
  const std::string name = relative.filename().string();
  // A file of ours kept aside because it could not be used (fs::keep_aside), such as a pid
  // file that held no id: the bundle is where someone gets to look at it. (The engine
  // folder's kept files, such as the sync state's, go in with that whole folder.)
  if (fs::is_kept_aside_name(name)) return {true, false};
  if ((name.starts_with("screenpipe-sidecar.") && name.ends_with(".log")) ||
      name == "recorder.log" ||
      (name.starts_with("recorder_") && (name.ends_with(".log") || name.ends_with(".log.bak"))))
    return {true, true};
  if (name == "cloud-logs.sqlite") return {true, false, true};
  return {};
}

// The steps depend on their order: the snapshot must exist before the walk meets the live database
// files, the inventory is filled by that walk, and the manifest needs the final totals. Each early
// return gives up the whole bundle.
Result<DiagnosticsBundle> build_bundle(BundleRequest request, const CollectionControl& control) {
  if (auto checked = control.check(); !checked) return fail(checked.error());
  const stdfs::path& data_dir = request.data_dir;

  bool engine_folder = true;
  struct stat folder_info {};
  // stat follows links, so the data directory may itself be a link to a folder. A missing one is
  // no error: the bundle is built without the engine's files.
  if (::stat(data_dir.c_str(), &folder_info) != 0) {
    if (errno != ENOENT)
      return fail("Failed to inspect Screenpipe data directory {}: {}", data_dir.string(),
                  errno_text(errno));
    engine_folder = false;
  } else if (!S_ISDIR(folder_info.st_mode)) {
    return fail("Screenpipe data path is not a directory: {}", data_dir.string());
  }

  observability::log_info(kLogTarget, "Diagnostics bundle {}: database snapshot started",
                          request.bundle_id);
  std::optional<TempFile> snapshot;
  if (engine_folder) {
    auto staged = snapshot_screenpipe_db(data_dir, control);
    if (!staged) return fail(staged.error());
    snapshot = std::move(*staged);
  }
  observability::log_info(kLogTarget, "Diagnostics bundle {}: database snapshot completed",
                          request.bundle_id);
  observability::log_info(kLogTarget, "Diagnostics bundle {}: archive writing started",
                          request.bundle_id);

  // Declared before the writer, as inventory_file is before its stream, so that on an early return
  // the writer and the stream are destroyed first and the files are deleted after that.
  auto archive = TempFile::create("velto-diagnostics-archive");
  if (!archive) return fail("Failed to stage diagnostics archive: {}", archive.error());
  auto zip = ZipWriter::create(archive->path());
  if (!zip) return fail("Failed to stage diagnostics archive: {}", zip.error());
  auto inventory_file = TempFile::create("velto-diagnostics-inventory");
  if (!inventory_file) return fail(io_error(inventory_file.error()));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> inventory(
      std::fopen(inventory_file->path().c_str(), "wb"), &std::fclose);
  if (!inventory) return fail(io_error(errno_text(errno)));
  Build build(*zip, control);

  for (auto& [name, document] : request.documents) {
    if (auto checked = control.check(); !checked) return fail(checked.error());
    const std::string text = json::dump_pretty(document);
    if (auto started = zip->start_entry(name); !started) return fail(zip_error(started.error()));
    if (auto wrote = zip->write(text); !wrote) return fail(io_error(wrote.error()));
    if (auto counted = build.count(text.size()); !counted) return fail(counted.error());
  }

  if (snapshot) {
    auto copied = append_file(*zip, snapshot->path(), "screenpipe/db.sqlite", control);
    if (!copied) return fail(copied.error());
    // Unlike a listed file, the snapshot was made by this build, so its absence is an error and
    // not a skip.
    if (!*copied) return fail("Staged database snapshot disappeared");
    if (auto counted = build.count(**copied); !counted) return fail(counted.error());
  }

  if (engine_folder) {
    WalkOptions options;
    // The top-level "pi-agent" folder belongs to another tool: not even listed.
    options.enter = [&](const WalkItem& item) {
      return !(item.depth == 1 && item.path.filename() == "pi-agent");
    };
    options.report_skipped = false;
    auto walked = walk(
        data_dir, options,
        [&](const WalkItem& item) -> Result<void> {
          // Asked for each item, since a long stretch of files that are only listed would
          // otherwise never reach a check.
          if (auto checked = control.check(); !checked) return fail(checked.error());
          if (item.type != stdfs::file_type::regular) return {};
          auto relative = item.path.lexically_relative(data_dir);
          if (relative.empty() || *relative.begin() == "..")
            return fail("Diagnostics path {} escaped {}: prefix not found", item.path.string(),
                        data_dir.string());
          // Every regular file met under data gets an inventory line, but only metadata goes on to
          // be copied: data/x/clip.mp4 is listed only, data/x/track.json is listed and archived.
          if (*relative.begin() == "data") {
            bool included = is_recording_metadata(relative);
            if (auto line = write_inventory_line(inventory.get(), item.path, relative, included);
                !line)
              return line;
            if (!included) return {};
          } else if (item.depth == 1) {
            // Compared at the top level only; a db.sqlite in a subfolder is copied like other
            // files. Without a snapshot, meeting one here ends the build, since copying a live
            // database file by file could catch its parts at different moments.
            for (auto database_file : kDatabaseFiles) {
              if (relative == database_file) {
                if (snapshot) return {};  // the snapshot stands for the database
                return fail(
                    "Screenpipe database changed while diagnostics were being staged; retry "
                    "diagnostics");
              }
            }
          }
          return build.take(item.path, "screenpipe/" + relative.generic_string(), CopyMode::AsIs);
        },
        [&](const WalkError& error) -> Result<void> {
          if (!error.vanished)
            return fail("Failed to traverse Screenpipe data directory {}: {}", data_dir.string(),
                        error.text);
          build.skip(error.text);
          return {};
        });
    if (!walked) return fail(walked.error());
  }
  // Deletes the staged copy, which is in the archive by now. It must wait for the walk, whose
  // visitor tests `snapshot` to pass over the live database files.
  snapshot.reset();

  if (request.app_data_dir) {
    const stdfs::path& app_dir = *request.app_data_dir;
    std::error_code error;
    // With the error_code form a missing or unreadable folder reads as false, and this part is
    // left out without failing.
    if (stdfs::is_directory(app_dir, error)) {
      WalkOptions options;
      // Depth 1 is the folder's own files, depth 2 those inside the failure folder, the one
      // subfolder `enter` lets in.
      options.max_depth = 2;
      options.follow_root = false;
      options.enter = [](const WalkItem& item) { return item.path.filename() == kFailureFolder; };
      options.report_skipped = false;
      auto walked = walk(
          app_dir, options,
          [&](const WalkItem& item) -> Result<void> {
            if (auto checked = control.check(); !checked) return fail(checked.error());
            if (item.type != stdfs::file_type::regular) return {};
            auto relative = item.path.lexically_relative(app_dir);
            if (relative.empty() || *relative.begin() == "..") return fail("prefix not found");
            auto selection = select_app_support_file(relative);
            if (!selection.selected) return {};
            if (selection.live_database) {
              return take_live_database(build, item.path,
                                        "app-support/" + relative.generic_string(), control);
            }
            return build.take(item.path, "app-support/" + relative.generic_string(),
                              selection.log_file ? CopyMode::Redacted : CopyMode::AsIs);
          },
          [&](const WalkError& walk_error) -> Result<void> {
            if (!walk_error.vanished) return fail(walk_error.text);
            build.skip(walk_error.text);
            return {};
          });
      if (!walked) return fail(walked.error());
    }
  }

  if (!request.crash_report_dirs.empty()) {
    // These entries go to the writer without passing through Build, so their bytes and number are
    // added afterwards.
    auto added = append_macos_crash_reports(*zip, request.crash_report_dirs, control);
    if (!added) return fail(added.error());
    if (auto counted = build.count(added->bytes, added->entries); !counted)
      return fail(counted.error());
  }

  // The inventory is measured and read back by path, so lines still in the stream's buffer would
  // be missing without this flush.
  if (std::fflush(inventory.get()) != 0) return fail(io_error(errno_text(errno)));
  struct stat inventory_info {};
  if (::stat(inventory_file->path().c_str(), &inventory_info) != 0)
    return fail(io_error(errno_text(errno)));
  // Stays empty when no file under data was met; the archive then has no inventory entry.
  if (inventory_info.st_size != 0) {
    auto copied = append_file(*zip, inventory_file->path(), "media-inventory.jsonl", control);
    if (!copied) return fail(copied.error());
    if (!*copied) return fail("Staged media inventory disappeared");
    if (auto counted = build.count(**copied); !counted) return fail(counted.error());
  }

  if (auto started = zip->start_entry("manifest.json"); !started)
    return fail(zip_error(started.error()));
  if (auto wrote = zip->write(manifest_text(request, build)); !wrote)
    return fail(io_error(wrote.error()));
  if (auto checked = control.check(); !checked) return fail(checked.error());
  // Finishing comes before hashing because it writes the archive's closing records; a digest taken
  // earlier would not match the file handed out.
  if (auto finished = zip->finish(); !finished) return fail(zip_error(finished.error()));

  observability::log_info(kLogTarget, "Diagnostics bundle {}: archive writing completed",
                          request.bundle_id);
  observability::log_info(kLogTarget, "Diagnostics bundle {}: archive hashing started",
                          request.bundle_id);
  auto digest = digest_file(archive->path(), control);
  if (!digest) return fail(digest.error());
  if (auto checked = control.check(); !checked) return fail(checked.error());
  observability::log_info(kLogTarget, "Diagnostics bundle {}: archive hashing completed",
                          request.bundle_id);
  // digest->length is the size of the finished ZIP, not the uncompressed total in the manifest.
  // Moving the TempFile out passes on the duty to delete it, so the archive outlives this
  // function.
  return DiagnosticsBundle{std::move(*archive), digest->length, std::move(digest->sha256_hex)};
}

}  // namespace framewell::diagnostics
