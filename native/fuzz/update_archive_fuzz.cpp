// An update archive: unpacked beside a release folder and swapped in, or refused (entries
// that leave the folder, links, no release marker or one that is not this release's).
#include "fuzz_input.h"
#include "platform/components/updater.h"
#include "scratch_home.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace updater = framewell::platform::components::updater;
  const auto& home = framewell::fuzz::ScratchHome::get();
  const auto archive =
      home.write("velto-recorder.update.zip", framewell::fuzz::as_text(data, size));
  const auto app_dir = home.path() / "releases" / "velto-recorder";
  home.write(app_dir.lexically_relative(home.path()) / updater::RELEASE_MARKER, "{}");
  (void)updater::replace_folder(archive, app_dir, {"2.0.0", "linux-x86_64", "1.0.0"});
  home.clear();
  return 0;
}
