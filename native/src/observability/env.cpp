/*
 * Chooses between the process environment and a build-time value, then trims the choice.
 */
#include "observability/env.h"

#include <cstdlib>

#include "base/text/json.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace framewell::observability {

std::optional<std::string> build_or_runtime_env(std::string_view name,
                                                std::optional<std::string_view> build_value) {
  std::optional<std::string_view> taken = build_value;
  // getenv needs a terminated string, which a string_view does not promise.
  if (const char* value = std::getenv(std::string(name).c_str())) {
    const std::string_view text(value);
    if (utf8::is_valid(text)) taken = text;
  }
  if (!taken) return std::nullopt;
  const std::string_view trimmed = strings::trim(*taken);
  if (trimmed.empty()) return std::nullopt;
  // Copied out, because the view may point into the environment's own storage, which a later
  // change can invalidate.
  return std::string(trimmed);
}

}  // namespace framewell::observability
