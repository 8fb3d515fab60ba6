// The media upload state file as a damaged disk or another version may leave it: loaded,
// written back (entries this version cannot read go back as they were) and loaded again.
#include "fuzz_input.h"
#include "scratch_home.h"
#include "sync/media/upload_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using framewell::sync::media_state::RecordingUploadState;
  const auto& home = framewell::fuzz::ScratchHome::get();
  if (auto path = framewell::sync::media_state::state_path()) {
    home.write(path->lexically_relative(home.path()), framewell::fuzz::as_text(data, size));
    if (auto state = RecordingUploadState::load()) {
      state->migrate_to_current_schema();
      (void)state->aggregate();
      (void)state->image_aggregate();
      if (state->save()) (void)RecordingUploadState::load();
    }
  }
  home.clear();
  return 0;
}
