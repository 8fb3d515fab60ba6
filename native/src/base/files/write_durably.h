// Replaces a whole file so that after a crash or a power loss it holds either its old
// content or its new content, never a torn mixture. Every state file the agent rewrites
// goes through here.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

// In namespace framewell::sync, the name the sync modules know it by; the file sits in base
// because code outside sync (the key-value store, the log queue, the engine's configuration)
// writes its files through it too.
namespace framewell::sync {

// Writes `bytes` to an owner-only (0600) temporary file ".tmp" + six random letters and
// digits + "." + the target's name beside `path`, syncs it to stable storage, renames it
// over `path` while holding the file's lock (fs::lock_file, which keep_aside holds too, so a
// save never lands inside a keep-aside of the file in any of our processes) and syncs the
// directory. The target's folder must exist. A path without a
// parent folder fails with "Missing state directory". Failures are the system's error texts.
//
// A save killed before the rename leaves its temporary file behind; it is never read as the
// target, and the next save of the same file removes it (the owners of a file save it one at
// a time, so no other save of it is under way then).
Result<void> write_durably(const std::filesystem::path& path, std::string_view bytes);

}  // namespace framewell::sync
