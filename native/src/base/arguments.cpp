/*
 * Looks up one named value in a JSON arguments object and turns each way this can go wrong into an
 * error text that names both key and command.
 */
#include "base/arguments.h"

#include <fmt/format.h>

namespace framewell::arguments {

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid(std::string_view key, std::string_view command, std::string_view problem) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, problem);
}

Result<json::Json> read_argument(const json::Json& arguments, std::string_view key,
                                 std::string_view command) {
  // Tested before the lookup, so arguments that are an array or a string are reported as a wrong
  // type and not as a missing key.
  if (!arguments.is_object()) {
    return fail(invalid(key, command, json::invalid_type(arguments, "a map")));
  }
  auto found = arguments.find(key);
  if (found == arguments.end()) return fail(missing_key(command, key));
  return *found;
}

Result<std::string> read_string_argument(const json::Json& arguments, std::string_view key,
                                         std::string_view command) {
  return read_argument_as<std::string>(arguments, key, command, json::read_string);
}

}  // namespace framewell::arguments
