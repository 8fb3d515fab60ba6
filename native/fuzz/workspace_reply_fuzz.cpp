// A workspace server's reply: acknowledgements, the sync batch answer, sign-in tokens, and an
// error body as its summary shows it.
#include <array>

#include "base/text/json.h"
#include "commands/workspace_auth.h"
#include "fuzz_input.h"
#include "sync/recording_system_client/client.h"
#include "sync/recording_system_client/ingest.h"
#include "sync/recording_system_client/upload_ack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace client = framewell::sync::recording_system_client;
  const auto body = framewell::fuzz::as_text(data, size);
  (void)client::parse_ack(body);
  (void)framewell::commands::workspace_auth::parse_token_response(body);
  (void)client::summarize_error_body(body);
  static constexpr std::array<std::string_view, 2> kFields = {"accepted", "rejected"};
  (void)client::repeats_top_level_field(body, kFields);
  if (auto reply = framewell::json::parse(body)) (void)client::read_sync_batch_response(*reply);
  return 0;
}
