// Masking a signed request's secrets out of a storage reply, over bodies shaped to provoke
// the worst of each reading: long runs of backslashes (JSON escapes), names that look like a
// "name: value" pair all along one line, name runs, runs of the characters that start an
// escape, and plain text. The time per byte must stay flat from 64 KiB to the 8 MiB reply
// cap: compare the per-byte figures (bytes_per_second) of the three sizes of one shape.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "http/signing_secrets.h"

namespace framewell::http_client {
namespace {

std::string repeat_to_size(std::string_view piece, std::size_t size) {
  std::string body;
  body.reserve(size + piece.size());
  while (body.size() < size) body += piece;
  body.resize(size);
  return body;
}

struct Shape {
  const char* name;
  std::string_view piece;
};

constexpr Shape kShapes[] = {
    {"backslashes", "\\"},
    {"token: expired", "token: expired "},
    {"name: runs", "X-Amz-Signature:"},
    {"percent, ampersand, plus", "%&+"},
    {"escaped references", "&amp;amp;\\\\u00"},
    {"plain text", "The request signature we calculated does not match. "},
};

// The secrets of a signed address as the storage services hand them out.
const SigningSecrets& secrets() {
  static const SigningSecrets known = [] {
    auto made = SigningSecrets::of_address(
        "https://b.example/c.mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256"
        "&X-Amz-Credential=AKIAEXAMPLEKEY%2F20260101%2Fauto%2Fs3%2Faws4_request"
        "&X-Amz-Security-Token=IQoJb3JpZ2luX2VjEJr%2F%2F%2F%2F%2Fwrong%2Bpart%3D%3D"
        "&X-Amz-Signature=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    made.add_header("x-amz-security-token", "IQoJb3JpZ2luX2VjEJr/////wrong+part==");
    return made;
  }();
  return known;
}

void BM_MaskReplyBody(benchmark::State& state) {
  const Shape& shape = kShapes[static_cast<std::size_t>(state.range(0))];
  const auto size = static_cast<std::size_t>(state.range(1));
  const std::string body = repeat_to_size(shape.piece, size);
  state.SetLabel(shape.name);
  for (auto _ : state) benchmark::DoNotOptimize(secrets().mask(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MaskReplyBody)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<std::int64_t>(std::size(kShapes)) - 1,
                                               1),
                   {64 << 10, 1 << 20, 8 << 20}})
    ->Unit(benchmark::kMillisecond);

// A 2,000-character bearer token whose first character a run of 8,000 backslashes escapes,
// then all of the token but its last character, over and over: every backslash starts a
// reading that goes on as far as the token does. The time per byte must not grow with the
// token's length (the masking remembers where the token cannot be completed).
void BM_MaskLongSecretBehindBackslashRuns(benchmark::State& state) {
  std::string token;
  for (std::size_t at = 0; token.size() < 2000; ++at) {
    token +=
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[(at * 37 + 11) % 64];
  }
  SigningSecrets bearer;
  bearer.add_header("Authorization", "Bearer " + token);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string block(8000, '\\');
  const auto first = static_cast<unsigned char>(token.front());
  block += std::string("u00") + kHex[first >> 4] + kHex[first & 15];
  block += token.substr(1, token.size() - 2) + "!";
  const std::string body = repeat_to_size(block, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(bearer.mask(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MaskLongSecretBehindBackslashRuns)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(8 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace framewell::http_client
