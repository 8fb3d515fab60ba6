// Ways to make file-system calls fail in a test although tests run as root, which ignores
// permissions.
#pragma once

#include <filesystem>

namespace framewell::support {

// A folder chain below `base` nested so deep that its full path is longer than the system
// allows: a walk that names paths inside it fails (ENAMETOOLONG).
void make_too_deep_tree(const std::filesystem::path& base);
// Removes `base` with the chain, working from folder handles instead of paths.
void remove_too_deep_tree(const std::filesystem::path& base);

// Sets or clears the immutable attribute of a file (ext4 and most local file systems): an
// immutable file cannot be removed, even by root. True when the attribute changed.
bool set_immutable(const std::filesystem::path& file, bool immutable);

}  // namespace framewell::support
