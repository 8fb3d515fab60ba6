/*
 * Walks both paths in step and fails at the first differing component: "/a/bc" is outside "/a/b",
 * while "/a/b" lies inside itself.
 */
#include "sync/media/paths.h"

namespace framewell::sync::media_state {

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace framewell::sync::media_state
