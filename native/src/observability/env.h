// Settings that come from the environment with a value fixed at build time behind them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace framewell::observability {

// The variable's value when it is set and valid UTF-8, else `build_value`; then trimmed of
// Unicode white space. Empty after trimming gives nothing, so a variable set to blanks
// turns a setting off rather than falling back to the build value.
std::optional<std::string> build_or_runtime_env(std::string_view name,
                                                std::optional<std::string_view> build_value);

}  // namespace framewell::observability
