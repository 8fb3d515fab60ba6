// The workspace server's reply to a work-management command (start-up snapshot, shifts,
// tasks, reports, schedules), read for each kind of status, and the value written again as
// it goes on to the page.
#include "base/text/json.h"
#include "fuzz_input.h"
#include "sync/recording_system_client/work_management.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace client = framewell::sync::recording_system_client;
  const auto body = framewell::fuzz::as_text(data, size);
  for (int status : {200, 401, 503}) {
    if (auto value = client::read_work_management_reply(status, body)) {
      framewell::fuzz::require_within_nesting(body);
      (void)framewell::json::dump_compact(*value);
    }
  }
  return 0;
}
