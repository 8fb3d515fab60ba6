// Path questions shared by the uploads and the cleanup.
#pragma once

#include <filesystem>

namespace framewell::sync::media_state {

// Whether `path` lies inside `root` (both canonical), compared component by component, so a
// neighbouring folder whose name merely begins like the root's does not count.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace framewell::sync::media_state
