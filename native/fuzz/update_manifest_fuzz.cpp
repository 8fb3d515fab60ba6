// The update manifest an update endpoint serves, read as the update check reads it: a JSON
// object whose version is compared with this one's, whose date is read as RFC 3339 and
// whose platforms name the artifact; and the updater settings of the same shape.
#include "base/text/json.h"
#include "base/time/time.h"
#include "fuzz_input.h"
#include "platform/components/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = framewell::json;
  namespace updater = framewell::platform::components::updater;
  auto manifest = json::parse(framewell::fuzz::as_text(data, size));
  if (!manifest) return 0;
  framewell::fuzz::require_within_nesting(framewell::fuzz::as_text(data, size));
  if (!manifest->is_object()) return 0;
  if (auto version = manifest->find("version"); version != manifest->end()) {
    if (version->is_string()) {
      std::string text = version->get<std::string>();
      if (!text.empty() && text.front() == 'v') text.erase(0, 1);
      (void)updater::compare_versions(text, FRAMEWELL_VERSION);
      (void)updater::compare_versions(FRAMEWELL_VERSION, text);
    }
  }
  if (auto date = manifest->find("pub_date"); date != manifest->end() && date->is_string()) {
    if (auto when = framewell::time::parse_rfc3339(date->get<std::string>())) {
      (void)framewell::time::format_rfc3339_shortest(*when, framewell::time::UtcSuffix::PlusZero);
    }
  }
  if (auto platforms = manifest->find("platforms");
      platforms != manifest->end() && platforms->is_object()) {
    for (const auto& [target, artifact] : platforms->items()) {
      if (artifact.is_object()) (void)artifact.contains("url");
    }
  }
  (void)updater::config_from_settings(*manifest, FRAMEWELL_VERSION, "/nonexistent/app");
  (void)json::dump_compact(*manifest);
  return 0;
}
