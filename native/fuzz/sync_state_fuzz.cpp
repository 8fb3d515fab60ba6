// The sync state file as a damaged disk or another version may leave it: loaded (kept
// aside when unusable) and saved again.
#include "fuzz_input.h"
#include "scratch_home.h"
#include "sync/engine/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace state = framewell::sync::state;
  const auto& home = framewell::fuzz::ScratchHome::get();
  if (auto path = state::sync_state_path()) {
    home.write(path->lexically_relative(home.path()), framewell::fuzz::as_text(data, size));
    const auto no_legacy_store = [](std::string_view, std::string_view)
        -> framewell::Result<std::optional<framewell::json::Json>> { return std::nullopt; };
    (void)state::save(state::load(no_legacy_store));
  }
  home.clear();
  return 0;
}
