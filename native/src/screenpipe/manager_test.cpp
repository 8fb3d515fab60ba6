/*
 * Checks the manager's observable state and the launch and pid file rules without starting an
 * engine. The managers are built with an empty runtime and driven directly: statuses go in through
 * set_status and come back out as events, log lines and getters, while session cells are filled
 * and cleared by hand. The lock test works on process::LAUNCH_LOCK, the one that starts and stops
 * queue for. The pid file tests put raw bytes under a temporary home, run the start or exit
 * clean-up or a fresh write over them, then look at what remains on disk.
 */
#include "screenpipe/manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "screenpipe/process/process.h"
#include "support/captured_logs.h"
#include "support/recording_event_sink.h"
#include "support/temp_home.h"

namespace framewell::screenpipe {
namespace {

using Kind = Status::Kind;

TEST(ScreenpipeStatusForms, JsonAndDebugForms) {
  struct Case {
    Status status;
    const char* json;
    const char* debug;
  };
  // The expected texts are raw strings, so the \n in the last case is a backslash and an n: a real
  // newline in the message has to come out escaped in both forms.
  const Case cases[] = {
      {Status::stopped(), R"("Stopped")", "Stopped"},
      {{Kind::Preparing, {}}, R"("Preparing")", "Preparing"},
      {Status::starting(), R"("Starting")", "Starting"},
      {Status::running(), R"("Running")", "Running"},
      {Status::stopping(), R"("Stopping")", "Stopping"},
      {Status::error("Recording start was cancelled"),
       R"({"Error":"Recording start was cancelled"})", R"(Error("Recording start was cancelled"))"},
      {Status::error("say \"no\"\n"), R"({"Error":"say \"no\"\n"})", R"(Error("say \"no\"\n"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::dump_compact(to_json_value(c.status)), c.json);
    EXPECT_EQ(debug_form(c.status), c.debug);
  }
}

TEST(ScreenpipeManagerState, StartsStoppedWithAFreshKey) {
  // Two managers are needed to show that the key is made per manager and is no shared constant.
  auto first = Manager::with_runtime({}, false);
  auto second = Manager::with_runtime({}, false);
  EXPECT_EQ(first->get_status(), Status::stopped());
  EXPECT_EQ(first->current_recording_session_id(), std::nullopt);
  EXPECT_FALSE(first->desired_running.load());
  EXPECT_FALSE(first->hd_capture_started.load());
  EXPECT_FALSE(first->update_in_progress.load());
  EXPECT_FALSE(first->low_disk_warning.get());
  EXPECT_EQ(first->restart_attempt.load(), 0u);
  EXPECT_EQ(first->get_health_detail(), std::nullopt);
  // Six characters of "velto-" and 36 more after it.
  EXPECT_EQ(first->local_api_key().size(), 42u);
  EXPECT_TRUE(first->local_api_key().starts_with("velto-"));
  EXPECT_NE(first->local_api_key(), second->local_api_key());
}

TEST(ScreenpipeManagerState, SetStatusEmitsEveryTimeAndLogsOnlyChanges) {
  support::CapturedLogs logs;
  auto sink = std::make_shared<support::RecordingEventSink>();
  AppHandle app{sink};
  auto manager = Manager::with_runtime({}, false);

  manager->set_status(app, Status::stopped());
  manager->set_status(app, Status::error("one"));
  manager->set_status(app, Status::error("two"));
  manager->set_status(app, Status::error("two"));

  // Each change goes out twice, plain and numbered, the two side by side; the numbers count
  // every stored status, an unchanged one too, so a late copy of an older one is recognised.
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 8u);
  // Call i puts its plain event at 2i and its numbered one at 2i+1, so the last plain event is
  // number 6 and carries sequence 4 beside it.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[2 * i].name, "screenpipe-status");
    EXPECT_EQ(events[2 * i + 1].name, "screenpipe-status-sequenced");
    EXPECT_EQ(events[2 * i + 1].payload,
              (json::Json{{"status", events[2 * i].payload}, {"sequence", i + 1}}));
  }
  EXPECT_EQ(events[0].payload, json::Json("Stopped"));
  EXPECT_EQ(events[6].payload, (json::Json{{"Error", "two"}}));
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    if (record.target == MANAGER_LOG_TARGET) lines.push_back(record.message);
  }
  // Four calls leave two lines: Stopped to Stopped and the second "two" change nothing, while
  // "one" to "two" counts as a change although the kind stays Error.
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"(Screenpipe status: Stopped -> Error("one"))",
                                      R"(Screenpipe status: Error("one") -> Error("two"))"}));
  EXPECT_EQ(manager->get_status(), Status::error("two"));
  EXPECT_EQ(manager->get_sequenced_status(), (SequencedStatus{Status::error("two"), 4}));
}

TEST(ScreenpipeManagerState, ClearingASessionEmptiesBothCells) {
  auto manager = Manager::with_runtime({}, false);
  // Clearing with no session set must be harmless too.
  manager->clear_recording_session();
  manager->recording_session_id.set("2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b");
  manager->recording_session_timing.set(RecordingSessionTiming{std::nullopt, 1, 2});
  // Both cells must go together: a leftover id while desired_running is false makes the next start
  // finish an earlier stop first, and an id without timing makes a launch fail.
  manager->clear_recording_session();
  EXPECT_EQ(manager->current_recording_session_id(), std::nullopt);
  EXPECT_EQ(manager->recording_session_timing.get(), std::nullopt);
}

TEST(LaunchLock, WaitersAreServedInArrivalOrder) {
  auto held = process::acquire_launch_guard();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  // i is captured by value, since each thread reads it long after the loop has moved on.
  for (int i = 0; i < 3; ++i) {
    // Each waiter queues before the next one starts.
    waiters.emplace_back([&, i] {
      auto guard = process::acquire_launch_guard();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // Without this wait the threads could reach the lock in any order, and the expected 0, 1, 2
    // would prove nothing.
    while (process::LAUNCH_LOCK.waiting() < static_cast<std::size_t>(i + 1)) {
      std::this_thread::yield();
    }
  }
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty()) << "nobody gets the lock while it is held";
  }
  held.release();
  // Destroying the jthreads joins them, so order is complete and can be read below without its
  // mutex.
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

class PidFileRule : public support::TempHomeTest {
 protected:
  std::filesystem::path pid_path() const {
    return config_dir() / "velto-framewell" / "screenpipe.pid";
  }
  // Writes the bytes directly, because process::write_pid_file takes a process id and could not
  // produce the malformed contents.
  void write_pid_file(const std::string& text) const {
    std::filesystem::create_directories(pid_path().parent_path());
    std::ofstream(pid_path(), std::ios::binary) << text;
  }
  // A missing file reads as an empty string, so absence has to be checked with exists().
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// A pid file that holds no process id is ours and is kept aside byte for byte by either
// clean-up, and the next launch writes a fresh one; one with a process id is used and then
// removed. (No engine runs here: the valid file names init, which is no engine and is
// left alone.)
TEST_F(PidFileRule, APidFileThatHoldsNoIdIsKeptAsideAndTheNextLaunchStartsAfresh) {
  struct Case {
    const char* name;
    std::string content;
    bool kept_aside;
  };
  // The empty file differs from an absent one, which both clean-ups ignore. 4294967296 is 2^32,
  // one more than 32 unsigned bits can hold, and the byte 0xff never occurs in valid UTF-8.
  const Case cases[] = {
      {"truncated", "", true},
      {"not UTF-8", "42\xff", true},
      {"one unknown value", "pid=42", true},
      {"one number out of range", "4294967296", true},
      {"valid", "1", false},
  };
  const auto engine_binary = home() / "no-engine-here";
  for (bool at_exit : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_exit ? ", exit clean-up" : ", start clean-up"));
      // Clears what the previous case left, so the count of kept files belongs to this case alone.
      std::filesystem::remove_all(pid_path().parent_path());
      write_pid_file(c.content);
      support::CapturedLogs logs;
      if (at_exit) {
        // A new manager has no session, child or child pid, so the clean-up falls through to the
        // pid file.
        Manager::with_runtime({}, false)->force_cleanup_sync();
      } else {
        Manager::cleanup_orphaned_process(engine_binary);
      }
      const auto kept = fs::kept_aside(pid_path());
      // An assertion that ends the test here, since kept[0] is read next.
      ASSERT_EQ(kept.size(), c.kept_aside ? 1U : 0U);
      if (c.kept_aside) {
        EXPECT_EQ(read(kept[0]), c.content);
        EXPECT_NE(logs.all_text().find(kept[0].string()), std::string::npos)
            << "the log names the kept file";
      }
      // The valid file at exit is left out: that clean-up removes the file only when the kill
      // reports success, whereas the start clean-up removes it whatever the kill returned.
      if (!at_exit || c.kept_aside) {
        EXPECT_FALSE(std::filesystem::exists(pid_path()));
      }
      // The next launch records its engine; what was kept stays.
      ASSERT_TRUE(screenpipe::process::write_pid_file(4242));
      EXPECT_EQ(read(pid_path()), "4242");
      if (c.kept_aside) {
        EXPECT_EQ(read(kept[0]), c.content);
      }
    }
  }
}

// A launch that finds a pid file with no id (left by a run that crashed before its
// clean-up) keeps it aside before writing its own.
TEST_F(PidFileRule, ALaunchKeepsAPidFileWithNoIdAside) {
  write_pid_file("garbage");
  // No clean-up runs first, so the write itself has to move the unusable file away.
  ASSERT_TRUE(screenpipe::process::write_pid_file(4242));
  EXPECT_EQ(read(pid_path()), "4242");
  const auto kept = fs::kept_aside(pid_path());
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(read(kept[0]), "garbage");
}

}  // namespace
}  // namespace framewell::screenpipe
