#include "app/tray_menu.h"

#include <string>
#include <utility>

#include "base/blocking_pool.h"

namespace framewell::tray {

Result<std::unique_ptr<platform::tray::Tray>> setup_tray(platform::shell::Shell& shell,
                                                         const ApplicationContext& context,
                                                         StopEngine stop_engine) {
  platform::tray::TrayConfig config;
  config.id = "velto-framewell";
  // The indicator has no tooltip; its title is what a tooltip would say.
  config.title = std::string(PRODUCT_NAME);
  config.icon_rgba = context.default_window_icon.rgba;
  config.icon_width = context.default_window_icon.width;
  config.icon_height = context.default_window_icon.height;
  config.items = {{std::string(SHOW_ITEM), "Show Window"},
                  {std::string(MINIMIZE_ITEM), "Minimize"},
                  {std::string(QUIT_ITEM), "Quit"}};
  config.on_menu = [&shell, stop_engine = std::move(stop_engine)](const std::string& id) {
    on_menu_event(shell, id, stop_engine);
  };
  return platform::tray::setup_tray(std::move(config));
}

void on_menu_event(platform::shell::Shell& shell, std::string_view id, StopEngine stop_engine) {
  if (id == SHOW_ITEM) {
    shell.show_and_focus_main();
  } else if (id == MINIMIZE_ITEM) {
    shell.minimize_main();
  } else if (id == QUIT_ITEM) {
    quit_app(shell, std::move(stop_engine));
  }
}

void quit_app(platform::shell::Shell& shell, StopEngine stop_engine) {
  base::blocking_pool().submit([&shell, stop_engine = std::move(stop_engine)] {
    try {
      if (stop_engine) stop_engine();
    } catch (...) {
      // The exit follows whatever the stop reports; the exit event cleans up after it.
    }
    shell.exit(0);
  });
}

}  // namespace framewell::tray
