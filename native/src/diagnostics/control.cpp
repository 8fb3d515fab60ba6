/*
 * Tells a diagnostics build whether it may go on, and supplies the data folder and failure texts
 * its steps share.
 */
#include "diagnostics/control.h"

#include <fmt/format.h>

#include "base/files/fs.h"

namespace framewell::diagnostics {

Result<void> CollectionControl::check() const {
  if (cancelled_.load()) return fail("Diagnostics collection cancelled");
  if (std::chrono::steady_clock::now() >= deadline_)
    return fail("Diagnostics collection timed out; retry diagnostics");
  return {};
}

Result<std::filesystem::path> screenpipe_data_dir() {
  auto home = fs::home_dir();
  if (!home) return fail("Could not determine home directory");
  // The path is only joined, never checked: the folder may not exist, and callers have to expect
  // that.
  return *home / ".screenpipe";
}

std::string io_error(std::string_view cause) {
  return fmt::format("Failed to write diagnostics bundle: {}", cause);
}

std::string zip_error(std::string_view cause) {
  return fmt::format("Failed to build diagnostics bundle: {}", cause);
}

}  // namespace framewell::diagnostics
