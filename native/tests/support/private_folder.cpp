#include "support/private_folder.h"

#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace framewell::support {

PrivateFolder::PrivateFolder(std::filesystem::path folder, std::filesystem::path copy)
    : folder_(std::move(folder)), copy_(std::move(copy)) {
  std::filesystem::copy(folder_, copy_, std::filesystem::copy_options::recursive);
}

PrivateFolder::~PrivateFolder() {
  // The copy lives in the test's temporary folder, which goes away next; a later test in
  // this process that looks at the folder finds the original again.
  if (entered_) ::umount2(folder_.c_str(), MNT_DETACH);
}

bool PrivateFolder::available() {
  const pid_t child = ::fork();
  if (child == 0) _exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool PrivateFolder::enter() noexcept {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Private first, so the mount below stays in this namespace instead of spreading to the
  // machine's.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount(copy_.c_str(), folder_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return false;
  }
  entered_ = true;
  return true;
}

OpenWatch::OpenWatch(const std::filesystem::path& root) : fd_(::inotify_init1(IN_NONBLOCK)) {
  const auto add = [this](const std::filesystem::path& folder) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_ACCESS);
  };
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_directory()) add(entry.path());
  }
  add(root);
  opens();  // what walking the folders just caused
}

OpenWatch::~OpenWatch() {
  ::close(fd_);
}

int OpenWatch::opens() {
  alignas(inotify_event) char buffer[8192];
  int count = 0;
  for (ssize_t size; (size = ::read(fd_, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + size;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      if ((event->mask & (IN_OPEN | IN_ACCESS)) && !(event->mask & IN_ISDIR)) ++count;
      at += sizeof(inotify_event) + event->len;
    }
  }
  return count;
}

}  // namespace framewell::support
