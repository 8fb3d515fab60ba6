// Masking a storage reply: the first line is the signed address the request went to, the
// second the reply's content type, the rest its body. The body is decoded as the client
// decodes it, then masked by the address's secrets and by the name net.
#include "fuzz_input.h"
#include "http/client.h"
#include "http/signing_secrets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace http = framewell::http_client;
  std::string_view rest = framewell::fuzz::as_text(data, size);
  const std::string_view address = framewell::fuzz::take_line(rest);
  const std::string_view content_type = framewell::fuzz::take_line(rest);
  const auto secrets = http::SigningSecrets::of_address(address);
  http::Response reply;
  reply.status = 403;
  reply.headers.push_back(http::Header{"content-type", std::string(content_type)});
  reply.body = std::string(rest);
  if (auto text = reply.text()) (void)secrets.mask(*text);
  (void)secrets.mask(rest);
  (void)http::mask_signing_secrets(rest);
  return 0;
}
