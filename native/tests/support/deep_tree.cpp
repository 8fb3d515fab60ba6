/*
 * Builds and removes a folder chain too deep to be named by one path, and switches a file's
 * immutable flag. Building and removal step from folder to folder through open descriptors, naming
 * a single component at a time, so the chain's total length never reaches a system call. The flag
 * switch stands apart and shares no state with them.
 */
#include "support/deep_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace framewell::support {

namespace {

// Each level adds 251 characters with its slash, so 20 levels give 5020, past Linux's PATH_MAX of
// 4096, while one name of 250 stays under the usual limit of 255.
constexpr int LEVELS = 20;
const std::string LEVEL_NAME(250, 'd');

void remove_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    while (dirent* entry = ::readdir(dir)) {
      const std::string child = entry->d_name;
      if (child == "." || child == "..") continue;
      if (entry->d_type == DT_DIR) {
        remove_at(::dirfd(dir), child.c_str());
      } else {
        ::unlinkat(::dirfd(dir), child.c_str(), 0);
      }
    }
    ::closedir(dir);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

void make_too_deep_tree(const std::filesystem::path& base) {
  std::filesystem::create_directories(base);
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < LEVELS && fd >= 0; ++level) {
    ::mkdirat(fd, LEVEL_NAME.c_str(), 0700);
    const int next = ::openat(fd, LEVEL_NAME.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) ::close(fd);
}

void remove_too_deep_tree(const std::filesystem::path& base) {
  remove_at(AT_FDCWD, base.c_str());
}

bool set_immutable(const std::filesystem::path& file, bool immutable) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool changed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (changed) {
    // The set call replaces the whole flag word, so the flags just read are carried over and a
    // single bit changes.
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    changed = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return changed;
}

}  // namespace framewell::support
