// The status-bar menu: "Show Window", "Minimize" and "Quit", and what each does to window
// "main" and to the program.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/context.h"
#include "base/result.h"
#include "platform/shell/shell.h"
#include "platform/tray/tray.h"

namespace framewell::tray {

inline constexpr std::string_view SHOW_ITEM = "show";
inline constexpr std::string_view MINIMIZE_ITEM = "minimize";
inline constexpr std::string_view QUIT_ITEM = "quit";

// What Quit does before the program exits: stop the capture engine (waiting for any start
// or stop in progress). Its outcome does not matter: the exit follows regardless.
using StopEngine = std::function<void()>;

// What the menu acts on: window "main" and the program's exit. In the program, the shell.
class MenuTarget {
 public:
  virtual ~MenuTarget() = default;
  virtual void show_and_focus_main() = 0;
  virtual void minimize_main() = 0;
  virtual void exit(int status) = 0;
};

// The shell as the menu's target; it must outlive every quit started on it.
std::shared_ptr<MenuTarget> shell_menu_target(platform::shell::Shell& shell);

// GTK thread, during setup. The icon is the context's default window icon.
Result<std::unique_ptr<platform::tray::Tray>> setup_tray(platform::shell::Shell& shell,
                                                         const ApplicationContext& context,
                                                         StopEngine stop_engine);

// The menu's handler: show and focus, minimize, or start quit_app; any other id is ignored.
void on_menu_event(const std::shared_ptr<MenuTarget>& target, std::string_view id,
                   StopEngine stop_engine);

// Stops the engine off the GTK thread (so the menu stays responsive), then asks the target
// to exit with status 0. An ending signal quits the same way.
void quit_app(std::shared_ptr<MenuTarget> target, StopEngine stop_engine);

}  // namespace framewell::tray
