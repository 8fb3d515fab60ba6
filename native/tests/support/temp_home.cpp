/*
 * The member initializers save both variables before the constructor body overwrites them, and the
 * destructor restores them before it deletes the folder. The environment belongs to the whole
 * process, so homes whose lives overlap must end in reverse order of creation.
 */
#include "support/temp_home.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/env_readers.h"

namespace framewell::support {

namespace {

// Copies the text, since a later setenv may invalidate getenv's pointer. A variable set to ""
// comes back as an empty string, not nullopt, so it is restored as set.
std::optional<std::string> read_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

TempHome::TempHome() : old_home_(read_env("HOME")), old_config_home_(read_env("XDG_CONFIG_HOME")) {
  // mkdtemp replaces the six X's in place, so `pattern` holds the real folder name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "framewell-home-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("Failed to create a temporary home: " +
                             std::string(std::strerror(errno)));
  }
  // Canonical, so paths the code under test resolves compare equal to ours.
  path_ = std::filesystem::canonical(pattern);
  expect_no_env_readers("HOME");
  ::setenv("HOME", path_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config_dir().c_str(), 1);
}

TempHome::~TempHome() {
  expect_no_env_readers("HOME");
  restore_env("HOME", old_home_);
  restore_env("XDG_CONFIG_HOME", old_config_home_);
  std::error_code ignored;
  // A test may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links; without the symlink test, a link's target outside the home would
    // get its permissions changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace framewell::support
