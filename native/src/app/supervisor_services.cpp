#include "app/supervisor_services.h"

#include <string>
#include <utility>

#include "commands/permissions.h"
#include "platform/components/store.h"
#include "sync/cleanup/storage.h"

namespace framewell::app {

screenpipe::SettingsReader page_settings_reader() {
  return [](std::string_view store, std::string_view key) {
    return platform::components::store::read_value(store, key);
  };
}

screenpipe::SupervisorServices supervisor_services(
    std::shared_ptr<platform::Notifier> notifier,
    std::shared_ptr<platform::PermissionProvider> permissions,
    std::function<std::shared_ptr<sync::SyncManager>()> sync) {
  screenpipe::SupervisorServices services;
  services.notifier = std::move(notifier);
  services.measure_recordings = sync::cleanup::get_recording_disk_usage;
  services.read_setting = page_settings_reader();
  services.record_system_config_before_hd_capture = [sync = std::move(sync)] {
    auto manager = sync();
    return manager && manager->engine->record_system_config_for_recording_start();
  };
  services.describe_permissions = [permissions = std::move(permissions)] {
    auto state = commands::permissions::check_permissions(*permissions);
    return state ? fmt::format("PermissionState {}", json::dump_compact(*state))
                 : fmt::format("PermissionState unavailable: {}", state.error());
  };
  return services;
}

}  // namespace framewell::app
