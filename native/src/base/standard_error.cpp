#include "base/standard_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/text/strings.h"

namespace framewell::standard_error {

void print_line(std::string_view text) {
  std::string line = strings::escape_controls(text);
  line.push_back('\n');
  write_escaped_line(line);
}

void write_escaped_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void flush() {
  std::fflush(stderr);
}

void open_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is the one just found closed, since those below are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace framewell::standard_error
