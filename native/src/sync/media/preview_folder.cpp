/*
 * Locates the preview image folder under the home directory and deletes it whole; the clearing
 * step resolves the path afresh and passes on a missing home as its own failure.
 */
#include "sync/media/preview_folder.h"

#include <system_error>

#include "base/files/fs.h"

namespace framewell::sync::media_state {

Result<std::filesystem::path> preview_image_cache_dir() {
  auto home = fs::home_dir();
  if (!home) return fail("Could not determine home directory");
  return *home / ".screenpipe" / "velto-preview-images";
}

Result<void> clear_preview_image_cache() {
  auto dir = preview_image_cache_dir();
  if (!dir) return fail(std::move(dir.error()));
  std::error_code error;
  (void)std::filesystem::symlink_status(*dir, error);
  // A missing folder sets the error, which ends here as success.
  if (error) return {};
  std::filesystem::remove_all(*dir, error);
  if (error)
    return fail("Failed to clear preview image cache {}: {}", dir->string(), error.message());
  return {};
}

}  // namespace framewell::sync::media_state
