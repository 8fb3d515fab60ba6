// A recording session's health file as a later start finds it (written by another version,
// or left damaged): read, and written again.
#include "fuzz_input.h"
#include "sync/session/health.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace session_health = framewell::sync::session_health;
  const auto text = framewell::fuzz::as_text(data, size);
  if (auto session = session_health::decode(text)) {
    framewell::fuzz::require_within_nesting(text);
    (void)session_health::encode(*session);
  }
  return 0;
}
