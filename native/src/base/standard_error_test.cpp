#include "base/standard_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace framewell::standard_error {
namespace {

bool is_dev_null(int fd) {
  struct stat open {};
  struct stat null {};
  return ::fstat(fd, &open) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(open.st_mode) &&
         open.st_rdev == null.st_rdev;
}

// In a child of its own, since it closes the test's own standard descriptors: each closed
// one comes back as /dev/null, open for what it is for, and an open one is left as it was.
TEST(StandardError, ClosedStandardDescriptorsAreFilledWithDevNull) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // What each is now, to tell an open one left alone from one reopened.
      struct stat before[3]{};
      for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &before[fd]);
      for (int fd : closed) ::close(fd);
      open_closed_standard_descriptors();
      int failures = 0;
      for (int fd = 0; fd <= 2; ++fd) {
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        const int status = ::fcntl(fd, F_GETFL);
        struct stat now {};
        if (status == -1 || ::fstat(fd, &now) != 0) {
          failures |= 1 << fd;
        } else if (was_closed) {
          const int access = status & O_ACCMODE;
          if (!is_dev_null(fd) || access != (fd == 0 ? O_RDONLY : O_WRONLY)) failures |= 1 << fd;
        } else if (now.st_ino != before[fd].st_ino || now.st_dev != before[fd].st_dev) {
          failures |= 1 << fd;
        }
      }
      // Nothing else was left open on the way.
      if (::fcntl(3, F_GETFD) != -1 && is_dev_null(3)) failures |= 8;
      ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bit n set: descriptor n is wrong (bit 3: a leak)";
  }
}

}  // namespace
}  // namespace framewell::standard_error
