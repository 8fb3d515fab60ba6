// The one scratch folder of a fuzzing process: HOME and XDG_CONFIG_HOME point into it, so
// the readers that find their files from the home folder read what a target wrote there.
// Each target empties it after every input, and it is removed when the process ends.
#pragma once

#include <filesystem>
#include <string_view>

namespace framewell::fuzz {

class ScratchHome {
 public:
  // Made, and HOME set to it, at the first call.
  static ScratchHome& get();

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `relative` inside the folder, making its parent folders.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;
  // Removes everything inside the folder; the folder itself stays.
  void clear() const;

  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

 private:
  ScratchHome();
  ~ScratchHome();
  std::filesystem::path path_;
};

}  // namespace framewell::fuzz
