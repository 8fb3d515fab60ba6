// Where the agent's files live and how they are created. Paths are resolved at call
// time from HOME and XDG_CONFIG_HOME, so tests can move everything into a temporary home.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framewell::fs {

// $HOME (failing when unset or empty).
Result<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config.
Result<std::filesystem::path> config_dir();

// Creates the folder and missing parents; the folders created are owner-only (0700).
Result<void> create_owner_only_dirs(const std::filesystem::path& dir);

// Writes the whole file, created or truncated as owner-only (0600), without syncing.
Result<void> write_owner_only(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace framewell::fs
