// A message the page posts over the bridge: read, and answered the way the shell answers it.
#include "fuzz_input.h"
#include "platform/shell/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace shell = framewell::platform::shell;
  auto message = shell::parse_page_message(framewell::fuzz::as_text(data, size));
  if (!message) return 0;
  if (message->refused) {
    (void)shell::reply_script(message->id, framewell::fail(*message->refused));
  } else {
    (void)shell::event_script(message->name, message->args);
  }
  return 0;
}
