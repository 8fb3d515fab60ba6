// How much disk the local recordings take, and which paths the cleanup may touch.
//
// The measure counts the engine's media folder `data` and the preview image folder, at any
// depth, plus media files lying directly in ~/.screenpipe; the engine's database and the
// agent's state files never count. Links below ~/.screenpipe are never followed, so a link
// cannot make a file count twice or pull in a file from elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.h"

namespace framewell::sync::cleanup {

// 18 GiB: at or above it the cleanup deletes the oldest confirmed videos whatever their age.
inline constexpr std::uint64_t STORAGE_PRESSURE_LIMIT_BYTES = 19'327'352'832ULL;

// Sum of the logical sizes of the regular files measured (saturating); 0 when ~/.screenpipe
// does not exist. Any error but a vanished entry fails with "Could not measure recording
// storage: {}". Blocks on the file system: call it off the loops' threads.
Result<std::uint64_t> get_recording_disk_usage();

// True when the path, resolved canonically (or, for a missing file, its parent folder), lies
// inside the canonical ~/.screenpipe, compared component by component.
bool is_allowed_cleanup_path(const std::filesystem::path& path);

// Deletes the regular file at `path` relative to folder handles opened one by one down from
// ~/.screenpipe without following links, so the folder checked is the folder deleted from:
// a folder swapped for a link meanwhile stops the deletion instead of leading it outside.
// `path` is written below ~/.screenpipe or below the folder ~/.screenpipe resolves to (the
// one link the worker may have set up). The size of the file deleted; nullopt when it, or a
// folder on its way, is already gone. Fails for a path elsewhere, a link or other non-folder
// in a folder's place, a leaf that is no regular file, or the system's refusal.
Result<std::optional<std::uint64_t>> remove_recording_file(const std::filesystem::path& path);

}  // namespace framewell::sync::cleanup
