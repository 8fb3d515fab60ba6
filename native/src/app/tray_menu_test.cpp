#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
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

// A stop that runs until the test lets it end.
class HeldStop {
 public:
  void operator()() {
    std::unique_lock lock(mutex_);
    running_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    running_ = false;
    ended_ = true;
  }
  void wait_until_running() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 60s, [this] { return running_; }));
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  bool released_ = false;
  bool ended_ = false;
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
    auto quits = std::make_shared<Quits>([target] { target->record("stop engine"); });
    on_menu_event(target, item, *quits);
    EXPECT_EQ(target->steps(expected.size()), expected);
  }
}

// The exit follows even when the stop fails outright.
TEST(TrayMenu, QuitExitsWhateverTheStopThrows) {
  auto target = std::make_shared<RecordingTarget>();
  auto quits = std::make_shared<Quits>([] { throw std::runtime_error("engine busy"); });
  quits->quit(target);
  EXPECT_EQ(target->steps(1), std::vector<std::string>{"exit 0"});
}

// The exit's wait: a stop under way ends before finish() returns (the forced clean-up comes
// after it), and from then on no quit asks the target for anything, since the target (the
// shell) may be gone.
TEST(TrayMenu, FinishWaitsForTheStopUnderWayAndNoQuitTouchesTheTargetAfterIt) {
  auto target = std::make_shared<RecordingTarget>();
  HeldStop stop;
  auto quits = std::make_shared<Quits>([&] { stop(); });
  quits->quit(target);
  stop.wait_until_running();

  auto finished = std::async(std::launch::async, [&] {
    const bool ended = quits->finish(60s);
    return ended && stop.ended();
  });
  stop.release();
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(finished.get()) << "finish() returned while the stop still ran";
  EXPECT_EQ(target->steps(0), std::vector<std::string>{}) << "a quit asked for the exit";
}

// A stop that outlasts the exit's limit: finish() says so and returns; a quit chosen after it
// starts no stop, and the late stop, when it ends at last, leaves the target alone.
TEST(TrayMenu, FinishGivesUpAtItsLimitAndTheLateStopLeavesTheTargetAlone) {
  auto target = std::make_shared<RecordingTarget>();
  HeldStop stop;
  std::atomic<int> stops{0};
  auto quits = std::make_shared<Quits>([&] {
    ++stops;
    stop();
  });
  quits->quit(target);
  stop.wait_until_running();

  EXPECT_FALSE(quits->finish(10ms));
  quits->quit(target);
  stop.release();
  EXPECT_TRUE(quits->finish(60s));
  EXPECT_EQ(stops, 1) << "a quit started its stop after the exit began";
  EXPECT_EQ(target->steps(0), std::vector<std::string>{}) << "a quit asked for the exit";
}

}  // namespace
}  // namespace framewell::tray
