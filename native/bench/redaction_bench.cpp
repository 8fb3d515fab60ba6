// Redaction of one 1 MiB log line, shaped to provoke the worst of each pattern: near
// misses that a backtracking engine would retry at every position, long tokens, many short
// matches and multi-byte white space. It runs on the thread that logs, so it must stay
// well under 100 ms per line however hostile the line.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "cloud_logs/redaction.h"

namespace framewell::cloud_logs::redact {
namespace {

constexpr std::size_t kLineBytes = 1 << 20;

std::string repeat_to_size(std::string_view piece) {
  std::string line;
  line.reserve(kLineBytes + piece.size());
  while (line.size() < kLineBytes) line += piece;
  return line;
}

struct Shape {
  const char* name;
  std::string line;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"plain text", repeat_to_size("sync pass finished rows=100 ")},
      {"bearer words", repeat_to_size("Bearer ")},
      {"bearer then one long token", "Bearer " + repeat_to_size("a")},
      {"secret name then white space, no separator", "password" + repeat_to_size(" ")},
      {"secret names back to back", repeat_to_size("api_key\"'")},
      {"address without query", "https://" + repeat_to_size("a")},
      {"address starts back to back", repeat_to_size("http://a")},
      {"user information back to back", repeat_to_size("https://u@")},
      {"token near misses", repeat_to_size("eyJa.b")},
      {"no-break spaces", repeat_to_size("Bearer\u00A0")},
      {"bearer after a non-ASCII letter", repeat_to_size("\u00E9Bearer x ")},
  };
  return all;
}

void BM_RedactOneMebibyteLine(benchmark::State& state) {
  const Shape& shape = shapes()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(shape.name);
  const std::vector<std::string> secrets = {"remembered-secret-one", "remembered-secret-two"};
  for (auto _ : state) benchmark::DoNotOptimize(redact(shape.line, secrets));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * shape.line.size()));
}
BENCHMARK(BM_RedactOneMebibyteLine)->DenseRange(0, 10)->Unit(benchmark::kMillisecond)->MinTime(0.2);

void BM_RedactTypicalRecord(benchmark::State& state) {
  const std::string record =
      "Sync pass finished: operation=6f1c2d4e uploaded=100 frames in 1.2 s to "
      "https://workspace.example/api/framewell/sync";
  for (auto _ : state) benchmark::DoNotOptimize(redact(record, {}));
}
BENCHMARK(BM_RedactTypicalRecord);

}  // namespace
}  // namespace framewell::cloud_logs::redact
