// The program's start-up and exit wired together, in this process around the fixture page:
// an ending signal stops the engine as the tray's Quit does, and the exit run event then
// always runs the engine's forced clean-up, never beside a stop still under way.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "lib.h"
#include "support/temp_home.h"

namespace framewell::page {
const platform::shell::EmbeddedAssetTable& fixture_page();
}

namespace framewell {
namespace {

using namespace std::chrono_literals;

class Start : public support::TempHomeTest {};

// start()'s options for a program of its own beside other tests, with these engine hooks.
run::StartOptions options_with(run::EngineHooks engine) {
  run::StartOptions options;
  options.allow_second_instance = true;
  options.identifier = "com.velto.test.start" + std::to_string(::getpid());
  options.arguments = {"velto-recorder"};
  options.engine = std::move(engine);
  return options;
}

// Waits until the setup hook has written the start line to `log`.
void wait_for_setup(const std::filesystem::path& log) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(log);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.find("Recorder starting:") != std::string::npos) return;
    std::this_thread::sleep_for(50ms);
  }
}

// Runs start() until a SIGTERM sent once its setup has run, then ends this (child) process
// with start()'s status, writing what the engine hooks saw.
[[noreturn]] void start_and_end_with_sigterm(const std::filesystem::path& log) {
  std::atomic<int> stops{0};
  std::atomic<int> cleanups{0};
  auto options = options_with({.stop = [&] { ++stops; },
                               .cleanup_at_exit =
                                   [&](auto) {
                                     ++cleanups;
                                     return true;
                                   }});
  std::thread signaller([&log] {
    wait_for_setup(log);
    ::kill(::getpid(), SIGTERM);
  });
  const int status = run::start(page::fixture_page(), std::move(options));
  signaller.join();
  std::fprintf(stderr, "status=%d stops=%d cleanups=%d\n", status, stops.load(), cleanups.load());
  {
    std::ifstream file(log);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

TEST_F(Start, ASigtermStopsTheEngineAndTheExitRunsItsForcedCleanUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_and_end_with_sigterm(config_dir() / "velto-framewell" / "recorder.log"),
              ::testing::ExitedWithCode(0), "status=0 stops=1 cleanups=1");
}

// What the engine hooks of a slow stop saw: the stop takes a second unless the forced
// clean-up begins beside it.
struct SlowStop {
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool stop_ended = false;
  bool cleanup_began = false;
  int overlaps = 0;

  void stop() {
    std::unique_lock lock(mutex);
    stopping = true;
    changed.notify_all();
    changed.wait_for(lock, 1s, [this] { return cleanup_began; });
    stopping = false;
    stop_ended = true;
  }
  void force_cleanup() {
    std::lock_guard lock(mutex);
    cleanup_began = true;
    if (stopping) ++overlaps;
    changed.notify_all();
  }
};

// A second SIGTERM while the first one's engine stop runs (a second long): start() returns
// only once that stop has ended, the forced clean-up runs after it and not beside it.
[[noreturn]] void start_and_end_with_two_sigterms(const std::filesystem::path& log) {
  SlowStop hooks;
  auto options = options_with({.stop = [&hooks] { hooks.stop(); },
                               .cleanup_at_exit =
                                   [&hooks](auto) {
                                     hooks.force_cleanup();
                                     return true;
                                   }});
  std::thread signaller([&log, &hooks] {
    wait_for_setup(log);
    ::kill(::getpid(), SIGTERM);
    {
      std::unique_lock lock(hooks.mutex);
      hooks.changed.wait_for(lock, 60s, [&hooks] { return hooks.stopping; });
    }
    ::kill(::getpid(), SIGTERM);
  });
  const int status = run::start(page::fixture_page(), std::move(options));
  bool stop_ended = false;
  bool cleanup_began = false;
  int overlaps = 0;
  {
    std::lock_guard lock(hooks.mutex);
    stop_ended = hooks.stop_ended;
    cleanup_began = hooks.cleanup_began;
    overlaps = hooks.overlaps;
  }
  signaller.join();
  std::fprintf(stderr, "status=%d stop_ended=%d cleanup=%d overlaps=%d\n", status, stop_ended,
               cleanup_began, overlaps);
  std::fflush(nullptr);
  std::_Exit(status);
}

TEST_F(Start, ASecondSigtermDuringTheStopWaitsForItBeforeTheForcedCleanUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_and_end_with_two_sigterms(config_dir() / "velto-framewell" / "recorder.log"),
              ::testing::ExitedWithCode(0), "status=0 stop_ended=1 cleanup=1 overlaps=0");
}

}  // namespace
}  // namespace framewell
