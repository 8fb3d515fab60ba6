// The capture engine supervisor's neighbours in the running program: the page's settings
// store, the desktop notifier, the recordings' disk usage, the system-configuration record
// before HD capture and the permission state for its log lines.
#pragma once

#include <functional>
#include <memory>

#include "platform/notifications.h"
#include "platform/permissions.h"
#include "screenpipe/manager.h"
#include "sync/engine/mod.h"

namespace framewell::app {

// Reads one key of the page's key-value store files, as the page last saved them.
screenpipe::SettingsReader page_settings_reader();

// `sync` is asked each time: the sync manager is registered after the supervisor.
screenpipe::SupervisorServices supervisor_services(
    std::shared_ptr<platform::Notifier> notifier,
    std::shared_ptr<platform::PermissionProvider> permissions,
    std::function<std::shared_ptr<sync::SyncManager>()> sync);

}  // namespace framewell::app
