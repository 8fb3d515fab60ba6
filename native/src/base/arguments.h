// Reading the named arguments that the page sends with a command or a shell component
// operation, with the wording the page sees when one is missing or of the wrong type:
//   "command init_sync missing required key apiKey"
//   "invalid args `apiKey` for command `init_sync`: invalid type: integer `5`, expected a string"
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::arguments {

// "command <command> missing required key <key>"
std::string missing_key(std::string_view command, std::string_view key);
// "invalid args `<key>` for command `<command>`: <problem>"
std::string invalid(std::string_view key, std::string_view command, std::string_view problem);

// The argument `key` as it stands (any JSON value, null included), which must be present.
Result<json::Json> read_argument(const json::Json& arguments, std::string_view key,
                                 std::string_view command);

// The argument `key`, present and accepted by `reader` (one of the json::read_* readers).
template <typename T>
Result<T> read_argument_as(const json::Json& arguments, std::string_view key,
                           std::string_view command, json::FieldReader<T> reader) {
  auto argument = read_argument(arguments, key, command);
  if (!argument) return fail(std::move(argument.error()));
  auto value = reader(*argument);
  if (!value) return fail(invalid(key, command, value.error()));
  return value;
}

// The argument `key`, which must be present and a string.
Result<std::string> read_string_argument(const json::Json& arguments, std::string_view key,
                                         std::string_view command);

}  // namespace framewell::arguments
