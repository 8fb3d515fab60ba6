// The manifest an update endpoint answers a check with, read by the check itself: its
// version compared with this build's, its platform's artifact and its date and notes taken.
#include "fuzz_input.h"
#include "platform/components/updater.h"

namespace {

namespace updater = framewell::platform::components::updater;

const updater::Updater& checker() {
  static const updater::Updater made = [] {
    updater::Config config;
    config.endpoint = "https://updates.example/download/latest.json";
    config.pubkey = "fuzz";
    config.current_version = "1.2.3";
    config.target = "linux-x86_64";
    config.app_dir = "/nonexistent/app";
    return std::move(*updater::Updater::build(updater::UpdaterBuilder(std::move(config))));
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = framewell::fuzz::as_text(data, size);
  auto offered = checker().read_manifest(body);
  if (!offered) return 0;
  framewell::fuzz::require_within_nesting(body);
  if (*offered) {
    (void)(*offered)->version();
    (void)(*offered)->date();
    (void)framewell::json::dump_compact((*offered)->raw_json());
  }
  return 0;
}
