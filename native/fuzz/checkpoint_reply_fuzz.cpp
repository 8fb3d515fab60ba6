// The checkpoint server's reply to a submitted batch of input events: read, then judged as
// the submission judges an accepted reply.
#include "fuzz_input.h"
#include "sync/mirror/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace checkpoint = framewell::sync::checkpoint;
  const auto body = framewell::fuzz::as_text(data, size);
  auto response = checkpoint::read_checkpoint_response(body);
  if (!response) return 0;
  framewell::fuzz::require_within_nesting(body);
  (void)checkpoint::evaluate_checkpoint_response(*response);
  return 0;
}
