// The status-bar menu: "Show Window", "Minimize" and "Quit", and what each does to window
// "main" and to the program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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

// The shell as the menu's target. It refers to the shell: a quit started on it must have
// ended before the shell goes (Quits::finish).
std::shared_ptr<MenuTarget> shell_menu_target(platform::shell::Shell& shell);

// The program's quits (the tray's Quit, an ending signal): each stops the engine off the GTK
// thread, so the menu stays responsive, then asks its target to exit with status 0. Two
// quits both stop the engine (the stop waits for the launch lock in turn) and both ask for
// the exit.
//
// The exit run event ends them with finish(): from then on no quit starts its stop, none
// asks for the exit any more, and the caller learns whether a stop is still under way. Only
// once none is may the engine's forced clean-up run, and the target be destroyed.
class Quits : public std::enable_shared_from_this<Quits> {
 public:
  // Where a quit runs: the blocking pool, unless a test runs it itself.
  using RunQuit = std::function<void(std::move_only_function<void()> quit)>;

  // Made with std::make_shared: a quit holds on to it while it runs.
  explicit Quits(StopEngine stop_engine, RunQuit run = {})
      : stop_engine_(std::move(stop_engine)), run_(std::move(run)) {}
  Quits(const Quits&) = delete;
  Quits& operator=(const Quits&) = delete;

  // Any thread: starts a quit; nothing once finish() was called.
  void quit(std::shared_ptr<MenuTarget> target);

  // Any thread, at the exit: waits up to `limit` for the quits under way to end. True when
  // none runs any more; false when a stop is still running at the limit (the process then
  // ends around it).
  bool finish(std::chrono::steady_clock::duration limit);

 private:
  const StopEngine stop_engine_;
  const RunQuit run_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool finishing_ = false;
  int running_ = 0;
};

// GTK thread, during setup. The icon is the context's default window icon; Quit starts a
// quit on `quits`.
Result<std::unique_ptr<platform::tray::Tray>> setup_tray(platform::shell::Shell& shell,
                                                         const ApplicationContext& context,
                                                         std::shared_ptr<Quits> quits);

// The menu's handler: show and focus, minimize, or a quit; any other id is ignored.
void on_menu_event(const std::shared_ptr<MenuTarget>& target, std::string_view id, Quits& quits);

}  // namespace framewell::tray
