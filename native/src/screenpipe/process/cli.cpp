#include "screenpipe/process/cli.h"

namespace framewell::screenpipe::cli {

std::vector<std::string> launch_args(const std::vector<std::string>& arguments) {
  std::vector<std::string> command_line;
  command_line.reserve(arguments.size() + 1);
  command_line.emplace_back("record");
  command_line.insert(command_line.end(), arguments.begin(), arguments.end());
  return command_line;
}

}  // namespace framewell::screenpipe::cli
