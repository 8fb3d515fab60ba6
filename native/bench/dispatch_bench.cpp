// The cost the native side adds to every call from the page before the work itself: finding
// one of the 40 commands and checking its arguments, or checking a component call against
// the permission table. Each should stay in the low microseconds, far below the webview's
// own message round trip.
#include <benchmark/benchmark.h>

#include "commands/dispatcher.h"
#include "platform/components/permission_table.h"

namespace {

namespace commands = framewell::commands;
namespace components = framewell::platform::components;
using framewell::json::Json;

void BM_FindCommand(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(commands::find_command("request_required_permissions"));
    benchmark::DoNotOptimize(commands::find_command("Init_sync"));
  }
}
BENCHMARK(BM_FindCommand);

void BM_CheckArgumentsOfFourTexts(benchmark::State& state) {
  const commands::CommandSpec& sign_in = *commands::find_command("workspace_sign_in");
  const Json arguments{{"baseUrl", "https://example.com"},
                       {"apiKey", "key"},
                       {"email", "w@example.com"},
                       {"password", "secret"}};
  // No services: the check runs in full, then stops before any network work.
  commands::CommandServices none;
  for (auto _ : state) {
    benchmark::DoNotOptimize(commands::invoke(sign_in, arguments, none));
  }
}
BENCHMARK(BM_CheckArgumentsOfFourTexts);

void BM_AuthorizeComponentCall(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(components::authorize("plugin:window|title", "main"));
    benchmark::DoNotOptimize(components::authorize("plugin:store|load", "main2"));
  }
}
BENCHMARK(BM_AuthorizeComponentCall);

}  // namespace
