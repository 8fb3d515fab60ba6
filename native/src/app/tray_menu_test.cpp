#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

// A stop that runs until the test lets it end, or for at most `takes`.
class HeldStop {
 public:
  explicit HeldStop(std::chrono::milliseconds takes = 60s) : takes_(takes) {}

  void operator()() {
    std::unique_lock lock(mutex_);
    ++calls_;
    running_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, takes_, [this] { return released_; });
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
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  const std::chrono::milliseconds takes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool running_ = false;
  bool released_ = false;
  bool ended_ = false;
};

// Quits that wait here until the test runs them, on a thread of the test's or in place.
struct HeldQuits {
  std::vector<std::move_only_function<void()>> queued;
  std::vector<std::jthread> threads;

  Quits::RunQuit runner() {
    return [this](std::move_only_function<void()> quit) { queued.push_back(std::move(quit)); };
  }
  void start_next() {
    threads.emplace_back(std::move(queued.front()));
    queued.erase(queued.begin());
  }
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

// The exit's wait: a stop under way ends before finish() returns, so the forced clean-up
// that comes after it never runs beside the stop.
TEST(TrayMenu, FinishWaitsForTheStopUnderWay) {
  auto target = std::make_shared<RecordingTarget>();
  HeldStop stop(300ms);
  HeldQuits held;
  auto quits = std::make_shared<Quits>([&] { stop(); }, held.runner());
  quits->quit(target);
  held.start_next();
  stop.wait_until_running();

  EXPECT_TRUE(quits->finish(60s));
  EXPECT_TRUE(stop.ended()) << "finish() returned while the stop still ran";
}

// A stop that outlasts the exit's limit: finish() says so and returns; a quit chosen after it
// starts nothing, and the late stop, when it ends at last, leaves the target alone (the
// target, the shell, may be gone by then).
TEST(TrayMenu, FinishGivesUpAtItsLimitAndTheLateStopLeavesTheTargetAlone) {
  auto target = std::make_shared<RecordingTarget>();
  HeldStop stop;
  HeldQuits held;
  auto quits = std::make_shared<Quits>([&] { stop(); }, held.runner());
  quits->quit(target);
  held.start_next();
  stop.wait_until_running();

  EXPECT_FALSE(quits->finish(10ms));
  quits->quit(target);
  EXPECT_TRUE(held.queued.empty()) << "a quit was started after the exit began";
  stop.release();
  held.threads.clear();
  EXPECT_TRUE(quits->finish(60s));
  EXPECT_EQ(target->steps(0), std::vector<std::string>{}) << "a quit asked for the exit";
}

// A quit chosen before the exit that had not begun when the exit came: it leaves the engine to
// the forced clean-up and the target alone.
TEST(TrayMenu, AQuitStillQueuedAtTheExitDoesNothing) {
  auto target = std::make_shared<RecordingTarget>();
  HeldStop stop;
  HeldQuits held;
  auto quits = std::make_shared<Quits>([&] { stop(); }, held.runner());
  quits->quit(target);

  EXPECT_TRUE(quits->finish(60s));
  held.queued.front()();
  EXPECT_EQ(stop.calls(), 0) << "the quit stopped the engine during the exit";
  EXPECT_EQ(target->steps(0), std::vector<std::string>{}) << "a quit asked for the exit";
}

}  // namespace
}  // namespace framewell::tray
