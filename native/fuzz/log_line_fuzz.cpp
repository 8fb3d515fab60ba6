// Text from outside in a log line: the first line is the record's target, the rest its
// message. Whatever the text, a record stays one line.
#include <cstdlib>

#include "base/text/strings.h"
#include "fuzz_input.h"
#include "observability/console.h"
#include "observability/file_log.h"
#include "observability/line_text.h"

namespace {

// One record, one line: no line break before the end.
void require_one_line(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.find_first_of("\n\r") != std::string_view::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace observability = framewell::observability;
  std::string_view message = framewell::fuzz::as_text(data, size);
  const std::string_view target = framewell::fuzz::take_line(message);
  const framewell::time::SystemTime when{std::chrono::seconds(1'766'000'000)};
  require_one_line(framewell::strings::escape_controls(framewell::fuzz::as_text(data, size)));
  require_one_line(
      observability::format_file_line(when, observability::Level::Warn, target, message));
  require_one_line(
      observability::format_console_line(when, observability::Level::Info, target, message, true));
  (void)observability::capped_value(message);
  return 0;
}
