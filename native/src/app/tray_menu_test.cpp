#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace framewell::tray {
namespace {

using namespace std::chrono_literals;

// Records what the menu asked of the window and the program, in order.
class RecordingTarget final : public MenuTarget {
 public:
  void show_and_focus_main() override { record("show"); }
  void minimize_main() override { record("minimize"); }
  void exit(int status) override { record("exit " + std::to_string(status)); }

  void record(std::string step) {
    {
      std::lock_guard lock(mutex_);
      steps_.push_back(std::move(step));
    }
    changed_.notify_all();
  }
  // The steps once `count` have been taken (or what there is after a generous wait).
  std::vector<std::string> steps(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return steps_.size() >= count; });
    return steps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> steps_;
};

TEST(TrayMenu, EachItemDoesItsOwnThingAndQuitStopsTheEngineBeforeTheExit) {
  struct Case {
    std::string_view item;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {SHOW_ITEM, {"show"}},
      {MINIMIZE_ITEM, {"minimize"}},
      {QUIT_ITEM, {"stop engine", "exit 0"}},
  };
  for (const auto& [item, expected] : cases) {
    SCOPED_TRACE(item);
    auto target = std::make_shared<RecordingTarget>();
    on_menu_event(target, item, [target] { target->record("stop engine"); });
    EXPECT_EQ(target->steps(expected.size()), expected);
  }
}

// The exit follows even when the stop fails outright.
TEST(TrayMenu, QuitExitsWhateverTheStopThrows) {
  auto target = std::make_shared<RecordingTarget>();
  quit_app(target, [] { throw std::runtime_error("engine busy"); });
  EXPECT_EQ(target->steps(1), std::vector<std::string>{"exit 0"});
}

}  // namespace
}  // namespace framewell::tray
