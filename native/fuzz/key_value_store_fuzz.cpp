// A key-value store file (settings.json, auth.json, ...): read, and its value written out.
#include "base/text/json.h"
#include "fuzz_input.h"
#include "platform/components/store.h"
#include "scratch_home.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = framewell::platform::components::store;
  // Fetched before the store path is asked for, because the first call points HOME and
  // XDG_CONFIG_HOME at the scratch folder.
  const auto& home = framewell::fuzz::ScratchHome::get();
  if (auto path = store::store_path("settings.json")) {
    // write() takes a path relative to the scratch folder, so that folder's prefix comes off the
    // store's path first.
    home.write(path->lexically_relative(home.path()), framewell::fuzz::as_text(data, size));
    if (auto value = store::read_store_file(*path)) {
      framewell::fuzz::require_within_nesting(framewell::fuzz::as_text(data, size));
      (void)framewell::json::dump_pretty(*value);
    }
  }
  home.clear();
  return 0;
}
