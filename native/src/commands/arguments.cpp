/*
 * Reads one named argument at a time from the JSON object the page sends with a command. The typed
 * readers share one path: read_argument finds the value, a reader from the json namespace converts
 * it, and invalid_argument adds the key and command to a conversion error. Failures come back as
 * the error of the Result.
 */
#include "commands/arguments.h"

#include <utility>

namespace framewell::commands {

namespace {

std::unexpected<std::string> invalid_argument(std::string_view key, std::string_view command,
                                              std::string_view problem) {
  return fail("invalid args `{}` for command `{}`: {}", key, command, problem);
}

}  // namespace

Result<json::Json> read_argument(const json::Json& arguments, std::string_view key,
                                 std::string_view command) {
  if (!arguments.is_object()) {
    return invalid_argument(key, command, json::invalid_type(arguments, "a map"));
  }
  auto found = arguments.find(key);
  if (found == arguments.end()) return invalid_argument(key, command, json::missing_field(key));
  // Returns a copy of the value. A key that is present with null counts as found, and it is left
  // to the typed reader to judge it.
  return *found;
}

Result<std::string> read_string_argument(const json::Json& arguments, std::string_view key,
                                         std::string_view command) {
  auto argument = read_argument(arguments, key, command);
  // This error already names the key and the command, so it is passed on without a second
  // wrapping.
  if (!argument) return fail(std::move(argument.error()));
  auto value = json::read_string(*argument);
  if (!value) return invalid_argument(key, command, value.error());
  return value;
}

Result<bool> read_bool_argument(const json::Json& arguments, std::string_view key,
                                std::string_view command) {
  auto argument = read_argument(arguments, key, command);
  if (!argument) return fail(std::move(argument.error()));
  auto value = json::read_bool(*argument);
  if (!value) return invalid_argument(key, command, value.error());
  return value;
}

Result<std::uint32_t> read_u32_argument(const json::Json& arguments, std::string_view key,
                                        std::string_view command) {
  auto argument = read_argument(arguments, key, command);
  if (!argument) return fail(std::move(argument.error()));
  // Limits the value to 32 bits: 4,294,967,296, one past the largest, is an error and does not
  // wrap to 0.
  auto value = json::read_u32(*argument);
  if (!value) return invalid_argument(key, command, value.error());
  return value;
}

}  // namespace framewell::commands
