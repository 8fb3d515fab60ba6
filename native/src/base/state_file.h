// The agent's own state files and folders: read defensively, kept owner-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace framewell::fs {

// State files are far smaller; anything bigger is not one of ours.
inline constexpr std::uint64_t STATE_FILE_MAX_BYTES = 64ULL * 1024 * 1024;

// Reads a whole file of the agent's own: refused, without blocking, when the path is a
// symbolic link, a FIFO, a device or anything else that is not a regular file, or when it
// holds more than `max_bytes`. Another process could put any of these in a state file's
// place; reading a FIFO would hang the reader and a device could fill memory. The failure
// is the bare cause ("not a regular file", "larger than … bytes", the system's text), for
// the caller to put in its own words.
Result<std::string> read_state_file(const std::filesystem::path& path,
                                    std::uint64_t max_bytes = STATE_FILE_MAX_BYTES);

// Makes `dir` (and missing parents) owner-only as create_owner_only_dirs does, and narrows
// `dir` itself to 0700 when it already exists with a wider mode, as when a library made it
// first with its own default. Fails for a path that is no folder.
Result<void> make_owner_only_dir(const std::filesystem::path& dir);

}  // namespace framewell::fs
