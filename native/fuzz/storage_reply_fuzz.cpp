// A reply about storage: the upload-address reply of the workspace server, and a storage
// server's answer as its summary shows it.
#include "fuzz_input.h"
#include "sync/recording_system_client/client.h"
#include "sync/types/media_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace client = framewell::sync::recording_system_client;
  const auto body = framewell::fuzz::as_text(data, size);
  (void)framewell::sync::types::parse_recording_upload_url_response(body);
  (void)client::summarize_storage_reply(body);
  return 0;
}
