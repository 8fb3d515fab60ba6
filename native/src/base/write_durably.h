// Replaces a whole file so that after a crash or a power loss it holds either its old
// content or its new content, never a torn mixture. Every state file the agent rewrites
// goes through here.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace framewell::sync {

// Writes `bytes` to an owner-only (0600) temporary file ".tmp" + six random letters and
// digits beside `path`, syncs it to stable storage, renames it over `path` and syncs the
// directory. The target's folder must exist. A path without a parent folder fails with
// "Missing state directory". Failures are the system's error texts.
//
// A crash before the rename may leave the temporary file behind; it is never read as the
// target and is not cleaned up here.
Result<void> write_durably(const std::filesystem::path& path, std::string_view bytes);

}  // namespace framewell::sync
