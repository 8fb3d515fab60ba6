#include "app/shell_components.h"

namespace framewell::app {

platform::shell::PluginRouter shell_components(platform::shell::EventListeners& listeners) {
  return platform::shell::events_only_plugin_router(listeners);
}

}  // namespace framewell::app
