// The capture engine's answers over its local API: a JSON reply, the HD capture state, and
// the health reply read as the health loop reads it, each written again as the page gets it.
#include "base/text/json.h"
#include "fuzz_input.h"
#include "screenpipe/health.h"
#include "screenpipe/local_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace screenpipe = framewell::screenpipe;
  namespace json = framewell::json;
  const auto body = framewell::fuzz::as_text(data, size);
  if (auto value = screenpipe::local_api_json_reply("/fuzz", body)) {
    framewell::fuzz::require_within_nesting(body);
    (void)json::dump_compact(*value);
  }
  if (auto state = screenpipe::local_api_hd_state_reply("/capture/hd", body)) {
    framewell::fuzz::require_within_nesting(body);
    (void)json::dump_compact(screenpipe::to_json_value(*state));
  }
  // The health loop's reading of /health: any JSON value, then the record made of it.
  if (auto value = json::parse(body)) {
    framewell::fuzz::require_within_nesting(body);
    for (std::uint16_t status : {200, 503}) {
      (void)json::dump_compact(
          screenpipe::to_json_value(screenpipe::health_detail_from_reply(status, *value)));
    }
  }
  return 0;
}
