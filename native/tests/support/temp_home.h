// A throw-away home folder for tests. The agent resolves every path from HOME and
// XDG_CONFIG_HOME at call time, so pointing both at a fresh folder keeps a test away
// from the real user's files and from other tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace framewell::support {

// Makes a fresh folder under the system temporary folder and sets HOME to it and
// XDG_CONFIG_HOME to <home>/.config (which is not created). The destructor puts the
// previous values back (unsetting what was unset) and removes the folder.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path config_dir() const { return path_ / ".config"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_config_home_;
};

// Base fixture: every test gets its own TempHome.
class TempHomeTest : public ::testing::Test {
 protected:
  const std::filesystem::path& home() const { return temp_home_.path(); }
  std::filesystem::path config_dir() const { return temp_home_.config_dir(); }

 private:
  TempHome temp_home_;
};

}  // namespace framewell::support
