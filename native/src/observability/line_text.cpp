#include "observability/line_text.h"

#include <fmt/format.h>

namespace framewell::observability {

std::string capped_value(std::string_view value) {
  if (value.size() <= MAX_LOGGED_VALUE_BYTES) return std::string(value);
  std::size_t end = MAX_LOGGED_VALUE_BYTES;
  // Never end inside a UTF-8 sequence: step back over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xc0) == 0x80) --end;
  return fmt::format("{}… ({} bytes)", value.substr(0, end), value.size());
}

}  // namespace framewell::observability
