#include "base/standard_error.h"

#include <cstdio>
#include <string>

#include "base/strings.h"

namespace framewell::standard_error {

void print_line(std::string_view text) {
  std::string line = strings::escape_controls(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace framewell::standard_error
