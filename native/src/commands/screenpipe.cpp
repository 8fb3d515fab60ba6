#include "commands/screenpipe.h"

#include <utility>

namespace framewell::commands::screenpipe {

Result<json::Json> screenpipe_status(RuvuzepipeManager& manager) {
  return to_json_value(manager.get_status());
}

Result<json::OrderedJson> screenpipe_health_detail(RuvuzepipeManager& manager,
                                                   const framewell::sync::AppHandle& app) {
  auto detail = manager.refresh_health_detail(app);
  if (!detail) return json::OrderedJson(nullptr);
  return to_json_value(*detail);
}

Result<json::OrderedJson> screenpipe_hd_state(RuvuzepipeManager& manager) {
  auto state = manager.hd_state();
  if (!state) return fail(std::move(state.error()));
  return to_json_value(*state);
}

Result<json::OrderedJson> get_screenpipe_config(RuvuzepipeManager& manager) {
  return to_json_value(manager.get_config());
}

}  // namespace framewell::commands::screenpipe
