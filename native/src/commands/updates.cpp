/*
 * Runs one update check and describes the outcome for the page. The request settings go into a
 * builder, the updater built from it makes the check, and a found release is copied into a JSON
 * reply. Every failure returns early, before the record is added to the table.
 */
#include "commands/updates.h"

#include <chrono>
#include <memory>
#include <utility>

namespace framewell::commands::updater {

namespace component = platform::components::updater;

bool version_comparator(std::string_view current, std::string_view offered) {
  // The offered version goes first, so a positive order means it is newer. Without an order, as
  // for "garbage", the answer is false.
  auto order = component::compare_versions(offered, current);
  return order && *order >= 0;
}

Result<json::Json> check_app_update(const component::Config& config, bool reinstall,
                                    platform::components::ResourceTable& table,
                                    std::stop_token shutdown) {
  component::UpdaterBuilder builder(config);
  builder.timeout(std::chrono::seconds(30));
  builder.cancel(std::move(shutdown));
  if (auto added = builder.header("Cache-Control", "no-cache"); !added) {
    return fail(std::move(added.error()));
  }
  // Otherwise the component's own rule stays in force, under which an equal version is not
  // offered.
  if (reinstall) builder.version_comparator(version_comparator);
  auto updater = component::Updater::build(std::move(builder));
  if (!updater) return fail(std::move(updater.error()));
  auto update = updater->check();
  if (!update) return fail(std::move(update.error()));
  // The check succeeded but holds no update, which is different from a failure above.
  if (!*update) return json::Json(nullptr);

  const auto& found = **update;
  json::Json reply{
      {"body", found.body() ? json::Json(*found.body()) : json::Json(nullptr)},
      {"currentVersion", found.current_version()},
      {"date", found.date() ? json::Json(*found.date()) : json::Json(nullptr)},
      {"rawJson", found.raw_json()},
      {"version", found.version()},
  };
  reply["rid"] = table.add(*update);
  return reply;
}

}  // namespace framewell::commands::updater
