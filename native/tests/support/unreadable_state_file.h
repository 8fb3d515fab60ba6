// A state file of the agent's own that is there but cannot be read: a symbolic link in its
// place (the agent never follows one) to a valid copy beside it. A step that meets it must
// fail without saving anything over it; `untouched` tells whether it did.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace framewell::support {

class UnreadableStateFile {
 public:
  UnreadableStateFile(std::filesystem::path file, std::string content)
      : file_(std::move(file)),
        target_(file_.string() + ".elsewhere"),
        content_(std::move(content)) {
    std::filesystem::create_directories(file_.parent_path());
    std::filesystem::remove(file_);
    std::ofstream(target_, std::ios::binary) << content_;
    std::filesystem::create_symlink(target_, file_);
  }

  // The link is still there, still naming the copy, and the copy still holds its bytes.
  bool untouched() const {
    std::error_code error;
    if (!std::filesystem::is_symlink(file_, error) ||
        std::filesystem::read_symlink(file_, error) != target_ || error)
      return false;
    std::ifstream in(target_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {}) == content_;
  }

 private:
  std::filesystem::path file_;
  std::filesystem::path target_;
  std::string content_;
};

}  // namespace framewell::support
