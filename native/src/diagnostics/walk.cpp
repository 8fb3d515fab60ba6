/*
 * Walks a folder tree depth first, handing entries to `visit` and filesystem errors to `on_error`.
 * `walk` settles what the root is, and `walk_folder` then calls itself for each subfolder it may
 * enter. A callback that returns success lets the walk go on past an error; a failure from either
 * is passed up through every level and ends it.
 */
#include "diagnostics/walk.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace framewell::diagnostics {
namespace {

namespace stdfs = std::filesystem;

WalkError error_of(const stdfs::path& path, const std::error_code& error) {
  return WalkError{fmt::format("{}: {}", path.string(), error.message()),
                   error == std::errc::no_such_file_or_directory};
}

Result<void> walk_folder(const stdfs::path& folder, std::size_t depth, const WalkOptions& options,
                         const std::function<Result<void>(const WalkItem&)>& visit,
                         const std::function<Result<void>(const WalkError&)>& on_error) {
  std::error_code error;
  stdfs::directory_iterator listing(folder, error);
  if (error) return on_error(error_of(folder, error));
  for (auto it = listing; it != stdfs::directory_iterator(); it.increment(error)) {
    if (error) return on_error(error_of(folder, error));
    std::error_code status_error;
    // Reads the entry itself and not a link's target, so a link to a folder has type symlink and
    // is never entered.
    auto status = it->symlink_status(status_error);
    if (status_error) {
      if (auto handled = on_error(error_of(it->path(), status_error)); !handled) return handled;
      continue;
    }
    WalkItem item{it->path(), depth, status.type()};
    bool is_folder = item.type == stdfs::file_type::directory;
    // With `max_depth` 2, a folder at depth 1 is entered and one at depth 2 is not; `enter` is not
    // even asked about the latter.
    bool enter =
        is_folder && (options.max_depth == 0 || depth < options.max_depth) && options.enter(item);
    if (!is_folder || enter || options.report_skipped) {
      if (auto visited = visit(item); !visited) return visited;
    }
    if (enter) {
      if (auto walked = walk_folder(item.path, depth + 1, options, visit, on_error); !walked)
        return walked;
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop, so the
  // error is picked up here.
  if (error) return on_error(error_of(folder, error));
  return {};
}

}  // namespace

Result<void> walk(const stdfs::path& root, const WalkOptions& options,
                  const std::function<Result<void>(const WalkItem&)>& visit,
                  const std::function<Result<void>(const WalkError&)>& on_error) {
  std::error_code error;
  auto status =
      options.follow_root ? stdfs::status(root, error) : stdfs::symlink_status(root, error);
  if (error) return on_error(error_of(root, error));
  if (status.type() != stdfs::file_type::directory) return {};
  return walk_folder(root, 1, options, visit, on_error);
}

}  // namespace framewell::diagnostics
