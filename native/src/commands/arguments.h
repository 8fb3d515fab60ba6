// Reading the page's command arguments, with the wording the page sees when one is missing
// or of the wrong type: "invalid args `apiKey` for command `init_sync`: missing field
// `apiKey`".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace framewell::commands {

// The argument `key` as it stands (any JSON value, null included), which must be present.
Result<json::Json> read_argument(const json::Json& arguments, std::string_view key,
                                 std::string_view command);

// The argument `key`, which must be present and a string.
Result<std::string> read_string_argument(const json::Json& arguments, std::string_view key,
                                         std::string_view command);

// The argument `key`, which must be present and a boolean.
Result<bool> read_bool_argument(const json::Json& arguments, std::string_view key,
                                std::string_view command);

// The argument `key`, which must be present and a whole number from 0 to 4,294,967,295.
Result<std::uint32_t> read_u32_argument(const json::Json& arguments, std::string_view key,
                                        std::string_view command);

}  // namespace framewell::commands
