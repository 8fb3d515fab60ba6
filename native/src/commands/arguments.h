// The commands read the page's arguments with the shared readers of base/arguments.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/arguments.h"

namespace framewell::commands {

using arguments::read_argument;
using arguments::read_argument_as;
using arguments::read_string_argument;

// The argument `key`, which must be present and a boolean.
inline Result<bool> read_bool_argument(const json::Json& arguments, std::string_view key,
                                       std::string_view command) {
  return read_argument_as<bool>(arguments, key, command, json::read_bool);
}

// The argument `key`, which must be present and a whole number from 0 to 4,294,967,295.
inline Result<std::uint32_t> read_u32_argument(const json::Json& arguments, std::string_view key,
                                               std::string_view command) {
  return read_argument_as<std::uint32_t>(arguments, key, command, json::read_u32);
}

}  // namespace framewell::commands
