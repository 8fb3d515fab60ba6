/*
 * Makes a uniquely named folder in the system's temporary directory, points the process's home
 * variables at it, and lets targets fill and empty it. Failed setup or writing throws, while
 * removal at exit ignores errors.
 */
#include "scratch_home.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace framewell::fuzz {

namespace fs = std::filesystem;

ScratchHome& ScratchHome::get() {
  static ScratchHome home;
  return home;
}

ScratchHome::ScratchHome() {
  std::string pattern = (fs::temp_directory_path() / "velto-fuzz-XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern` itself, so afterwards it holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no scratch folder");
  path_ = pattern;
  ::setenv("HOME", path_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (path_ / ".config").c_str(), 1);
}

ScratchHome::~ScratchHome() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

fs::path ScratchHome::write(const fs::path& relative, std::string_view bytes) const {
  // An absolute `relative` would replace path_ in this join, so callers must pass a relative one.
  const fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + target.string());
  return target;
}

void ScratchHome::clear() const {
  // A target may leave a folder without write or search permission; give it back first.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(path_, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Done before the iterator advances, since advancing is what opens this folder to descend into
    // it.
    if (it->is_directory(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  for (const auto& entry : fs::directory_iterator(path_)) fs::remove_all(entry.path());
}

}  // namespace framewell::fuzz
