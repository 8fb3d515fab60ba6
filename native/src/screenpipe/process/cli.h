// The engine's full command line: the "record" subcommand first, then the arguments.
#pragma once

#include <string>
#include <vector>

namespace framewell::screenpipe::cli {

std::vector<std::string> launch_args(const std::vector<std::string>& arguments);

}  // namespace framewell::screenpipe::cli
