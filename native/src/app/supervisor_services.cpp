#include "app/supervisor_services.h"

#include <string>
#include <utility>

#include "platform/components/store.h"
#include "platform/permissions.h"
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
    return platform::to_text(platform::read_permission_state(*permissions));
  };
  return services;
}

}  // namespace framewell::app
