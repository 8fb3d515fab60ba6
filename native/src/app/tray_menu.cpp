#include "app/tray_menu.h"

#include <string>
#include <utility>

#include "base/concurrency/blocking_pool.h"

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

void Quits::quit(std::shared_ptr<MenuTarget> target) {
  {
    std::lock_guard lock(mutex_);
    if (finishing_) return;
  }
  std::move_only_function<void()> job = [this, self = shared_from_this(),
                                         target = std::move(target)] {
    {
      std::lock_guard lock(mutex_);
      // A quit still queued at the exit leaves the engine to the forced clean-up.
      if (finishing_) return;
      ++running_;
    }
    try {
      if (stop_engine_) stop_engine_();
    } catch (...) {
      // The exit follows whatever the stop reports; the exit event cleans up after it.
    }
    {
      std::lock_guard lock(mutex_);
      --running_;
      // Asked under the lock, so it happens before finish() begins or not at all: once the
      // exit is under way the target may be gone.
      if (!finishing_) target->exit(0);
    }
    ended_.notify_all();
  };
  if (run_) {
    run_(std::move(job));
  } else {
    base::blocking_pool().submit(std::move(job));
  }
}

bool Quits::finish(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  finishing_ = true;
  return ended_.wait_for(lock, limit, [this] { return running_ == 0; });
}

Result<std::unique_ptr<platform::tray::Tray>> setup_tray(platform::shell::Shell& shell,
                                                         const ApplicationContext& context,
                                                         std::shared_ptr<Quits> quits) {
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
  config.on_menu = [target = shell_menu_target(shell), quits = std::move(quits)](
                       const std::string& id) { on_menu_event(target, id, *quits); };
  return platform::tray::setup_tray(std::move(config));
}

void on_menu_event(const std::shared_ptr<MenuTarget>& target, std::string_view id, Quits& quits) {
  if (id == SHOW_ITEM) {
    target->show_and_focus_main();
  } else if (id == MINIMIZE_ITEM) {
    target->minimize_main();
  } else if (id == QUIT_ITEM) {
    quits.quit(target);
  }
}

}  // namespace framewell::tray
