// The folder for preview still images of captured frames, ~/.screenpipe/velto-preview-images.
// Nothing of this agent writes into it; its content counts as recording storage, and the
// sync engine removes it whole when its state is reset for a new owner or a replaced
// capture database.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace framewell::sync::media_state {

// Resolved at call time; "Could not determine home directory" without a home.
Result<std::filesystem::path> preview_image_cache_dir();

// Removes the folder with everything in it; a folder that is not there is success.
Result<void> clear_preview_image_cache();

}  // namespace framewell::sync::media_state
