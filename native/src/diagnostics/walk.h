// A depth-first walk of a folder in listing order that never follows a symbolic link
// below its root, so nothing outside the folder is ever reached through a link.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"

namespace framewell::diagnostics {

struct WalkItem {
  std::filesystem::path path;
  // 1 for the root's own entries.
  std::size_t depth = 0;
  // The item's own type: a link is a link, never its target.
  std::filesystem::file_type type = std::filesystem::file_type::unknown;
};

struct WalkError {
  // "{path}: {cause}".
  std::string text;
  // The file or folder vanished (ENOENT) while the walk went on.
  bool vanished = false;
};

struct WalkOptions {
  // Deepest level visited; 0 for no limit.
  std::size_t max_depth = 0;
  // Whether the root itself may be a link to a folder.
  bool follow_root = true;
  // Whether to visit a folder's entries (the folder itself is visited either way, unless
  // this answers false before it is reported: see `report_skipped`).
  std::function<bool(const WalkItem&)> enter = [](const WalkItem&) { return true; };
  // Folders that `enter` refuses are reported to `visit` only when this is true.
  bool report_skipped = true;
};

// Calls `visit` for each item and `on_error` for each error met; the first failure either
// returns ends the walk with it.
Result<void> walk(const std::filesystem::path& root, const WalkOptions& options,
                  const std::function<Result<void>(const WalkItem&)>& visit,
                  const std::function<Result<void>(const WalkError&)>& on_error);

}  // namespace framewell::diagnostics
