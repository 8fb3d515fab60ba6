// A start answers within its bound whatever else holds the launch lock: behind a stop that
// runs long it answers busy, a recovery waiting out its back-off does not hold the lock, and
// an earlier stop that the start must finish first is waited for only within the bound.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "screenpipe/manager.h"
#include "screenpipe/process/process.h"
#include "support/captured_logs.h"
#include "support/recording_event_sink.h"

namespace framewell::screenpipe {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSession = "2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b";
constexpr const char* kBusy = "Screenpipe is already running or starting";
constexpr const char* kLaunchBusy =
    "Another start or stop of Screenpipe is still under way; try again in a moment";
constexpr const char* kStopUnfinished =
    "The previous recording is still being finalized; try again in a moment";
constexpr const char* kLockWaitedOut = "held the launch lock";

template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  return condition();
}

// An engine local API whose HD stop answers only when the test lets it: a stop that runs as
// long as the test wants.
class HeldLocalApi {
 public:
  HeldLocalApi() {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      ++requests_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      response.status = 500;
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HeldLocalApi() {
    release();
    server_.stop();
    thread_.join();
  }
  HeldLocalApi(const HeldLocalApi&) = delete;
  HeldLocalApi& operator=(const HeldLocalApi&) = delete;

  std::uint16_t port() const { return port_; }
  int requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  bool released_ = false;
};

struct World {
  support::CapturedLogs logs;
  std::shared_ptr<support::RecordingEventSink> sink =
      std::make_shared<support::RecordingEventSink>();
  AppHandle app{sink};
  HeldLocalApi local_api;
  std::shared_ptr<Manager> manager;
  // Set by the holder's thread when its work is over and the launch lock is free again.
  std::atomic<bool> holder_done{false};

  World() {
    SupervisorServices services;
    services.config.port = local_api.port();
    services.end_session = [](std::string_view, std::optional<double>, bool) -> Result<void> {
      return {};
    };
    services.measure_recordings = []() -> Result<std::uint64_t> { return 0; };
    services.measure_free_space = []() -> std::optional<std::uint64_t> { return 1ULL << 40; };
    manager = Manager::with_runtime({}, false, std::move(services));
    manager->recording_session_id.set(kSession);
    manager->desired_running.store(true);
  }
};

// Something that holds the launch lock past the start's bound, from when `begin` returns
// until `end` is called.
struct Holder {
  const char* name;
  // Whether the start must give up waiting for the lock (rather than get it and refuse).
  bool start_waits_out_the_lock;
  const char* answer;
  std::function<std::jthread(World&)> begin;
  std::function<void(World&)> end;
};

TEST(StartBehindOtherWork, AnswersBusyWhileItStillRuns) {
  const Holder holders[] = {
      {"a recovery waiting out a 16 s back-off", false, kBusy,
       [](World& world) {
         world.manager->restart_attempt.store(6);
         std::jthread recovery([&world] {
           auto launch_guard = process::acquire_launch_guard();
           world.manager->restart_process(world.app, kSession, "engine gone", launch_guard);
           world.holder_done.store(true);
         });
         EXPECT_TRUE(eventually(
             [&] { return world.logs.all_text().find("retrying in 16s") != std::string::npos; }));
         return recovery;
       },
       [](World& world) { world.manager->desired_running.store(false); }},
      {"a stop whose HD stop has not answered", true, kLaunchBusy,
       [](World& world) {
         world.manager->set_status(world.app, Status::running());
         std::jthread stop([&world] {
           (void)world.manager->stop(world.app);
           world.holder_done.store(true);
         });
         EXPECT_TRUE(eventually([&] { return world.local_api.requests() == 1; }));
         return stop;
       },
       [](World& world) { world.local_api.release(); }},
  };
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    World world;
    std::jthread holding = holder.begin(world);
    auto started = std::async(std::launch::async,
                              [&] { return world.manager->start(world.app, std::nullopt); });
    // The bound is seconds; a start that waits for the holder answers only once it is done.
    const bool answered = started.wait_for(60s) == std::future_status::ready;
    const bool holder_still_running = !world.holder_done.load();
    holder.end(world);
    auto result = started.get();
    holding.join();
    ASSERT_TRUE(answered && holder_still_running) << "the start waited for the holder to finish";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), holder.answer);
    EXPECT_EQ(world.logs.all_text().find(kLockWaitedOut) != std::string::npos,
              holder.start_waits_out_the_lock)
        << world.logs.all_text();
  }
}

// An earlier stop that did not finish (its session is still open, capture no longer wanted) is
// finished strictly before a new start. Its HD stop may take 20 s: the start waits for it only
// within its own bound, answers while it still runs, and the stop gives up the lock where it
// ends.
TEST(StartBehindOtherWork, AnEarlierStopItMustFinishKeepsTheBound) {
  World world;
  world.manager->desired_running.store(false);
  world.manager->set_status(world.app, Status::running());
  auto started =
      std::async(std::launch::async, [&] { return world.manager->start(world.app, std::nullopt); });
  ASSERT_TRUE(eventually([&] { return world.local_api.requests() == 1; }));
  const bool answered = started.wait_for(60s) == std::future_status::ready;
  const bool stop_still_running = world.local_api.requests() == 1;
  world.local_api.release();
  auto result = started.get();
  ASSERT_TRUE(answered && stop_still_running) << "the start waited for the earlier stop";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kStopUnfinished);
  // The stop, refused by the engine, ends in its error and frees the lock.
  ASSERT_TRUE(eventually([] { return process::LAUNCH_LOCK.try_lock_for(10ms).has_value(); }));
  EXPECT_EQ(world.manager->get_status().kind, Status::Kind::Error);
  EXPECT_EQ(world.manager->current_recording_session_id(), kSession);
}

// An earlier stop that finishes at once hands the lock back: the start goes on with it.
TEST(StartBehindOtherWork, AnEarlierStopThatFinishesInTimeLetsTheStartGoOn) {
  World world;
  world.manager->desired_running.store(false);
  auto result = world.manager->start(world.app, std::nullopt);
  EXPECT_EQ(world.manager->current_recording_session_id(), std::nullopt)
      << "the earlier stop ended its session";
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Bundled Screenpipe binary is missing")) << result.error();
  // The start holds nothing once it has answered.
  EXPECT_TRUE(process::LAUNCH_LOCK.try_lock_for(10s).has_value());
  world.manager->desired_running.store(false);
}

}  // namespace
}  // namespace framewell::screenpipe
