// Opens of a folder's files by the code under test, and by nothing else on the machine.
//
// A watch on a shared folder (the page a build made, a fixture in the source tree) also
// sees every other test that reads it, and tests run side by side. PrivateFolder gives the
// code under test a copy of its own, shown at the folder's own path inside a mount
// namespace that only the code under test enters: nobody else can reach the copy, so a
// watch on it (OpenWatch) counts the code under test's opens alone.
#pragma once

#include <filesystem>

namespace framewell::support {

class PrivateFolder {
 public:
  // Copies `folder` to `copy`, a path of the test's own that does not exist yet.
  PrivateFolder(std::filesystem::path folder, std::filesystem::path copy);
  // Takes the copy away from `folder` again in the namespace this thread entered, if any.
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::filesystem::path& copy() const { return copy_; }

  // Whether this machine lets a test make a mount namespace (it takes CAP_SYS_ADMIN); tried
  // in a throw-away child so the test's own process is left as it was.
  static bool available();

  // Moves the calling thread into a mount namespace of its own in which `folder` shows the
  // copy; every thread and process it starts from now on inherits the namespace, nothing
  // else sees it. System calls only, so a child may call it between fork and exec. False
  // when the system refuses.
  bool enter() noexcept;

 private:
  std::filesystem::path folder_;
  std::filesystem::path copy_;
  bool entered_ = false;
};

// Counts the opens of files in a folder tree, from the moment it is made.
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& root);
  ~OpenWatch();
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The opens and reads of files (not folders) since the last call.
  int opens();

 private:
  int fd_;
};

}  // namespace framewell::support
