#include "app/tray_menu.h"

#include <string>
#include <utility>

#include "base/blocking_pool.h"

namespace framewell::tray {

namespace {

class ShellMenuTarget final : public MenuTarget {
 public:
  explicit ShellMenuTarget(platform::shell::Shell& shell) : shell_(shell) {}
  void show_and_focus_main() override { shell_.show_and_focus_main(); }
  void minimize_main() override { shell_.minimize_main(); }
  void exit(int status) override { shell_.exit(status); }

 private:
  platform::shell::Shell& shell_;
};

}  // namespace

std::shared_ptr<MenuTarget> shell_menu_target(platform::shell::Shell& shell) {
  return std::make_shared<ShellMenuTarget>(shell);
}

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
  config.on_menu = [target = shell_menu_target(shell), stop_engine = std::move(stop_engine)](
                       const std::string& id) { on_menu_event(target, id, stop_engine); };
  return platform::tray::setup_tray(std::move(config));
}

void on_menu_event(const std::shared_ptr<MenuTarget>& target, std::string_view id,
                   StopEngine stop_engine) {
  if (id == SHOW_ITEM) {
    target->show_and_focus_main();
  } else if (id == MINIMIZE_ITEM) {
    target->minimize_main();
  } else if (id == QUIT_ITEM) {
    quit_app(target, std::move(stop_engine));
  }
}

void quit_app(std::shared_ptr<MenuTarget> target, StopEngine stop_engine) {
  base::blocking_pool().submit([target = std::move(target), stop_engine = std::move(stop_engine)] {
    try {
      if (stop_engine) stop_engine();
    } catch (...) {
      // The exit follows whatever the stop reports; the exit event cleans up after it.
    }
    target->exit(0);
  });
}

}  // namespace framewell::tray
