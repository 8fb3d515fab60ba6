// A link handed to the agent by the desktop: read as a link, as a sign-in callback and as a
// clock-in link; a clock-in request also as the page sends it back.
#include "base/text/json.h"
#include "deep_link/auth.h"
#include "deep_link/url.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = framewell::deep_link_auth;
  const auto text = framewell::fuzz::as_text(data, size);
  (void)framewell::deep_link_url::parse(text);
  if (auto callback = auth::parse_callback(text)) {
    (void)framewell::json::dump_compact(auth::to_json_value(*callback));
  }
  if (auto clock_in = auth::parse_workspace_clock_in(text)) {
    (void)framewell::json::dump_compact(auth::to_json_value(*clock_in));
  }
  (void)auth::clock_in_request_from_json(text);
  (void)auth::normalize_uuid(text);
  return 0;
}
