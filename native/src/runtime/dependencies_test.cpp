/*
 * Runs the start-up check against a throwaway runtime folder whose three executables are shell
 * scripts, then compares the published status, the log records, the events and the processes left
 * behind. The fixture lays down a passing runtime; a test breaks one piece of it and calls the
 * check directly, or through its own thread where stopping or waiting is the subject. Scripts
 * report back through files in the home folder, holding process ids or one line per run, which is
 * how a test finds the processes to look for and counts how often the engine ran.
 */
#include "runtime/dependencies.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <span>
#include <thread>

#include "base/files/fs.h"
#include "support/captured_logs.h"
#include "support/recording_event_sink.h"
#include "support/runtime_fixture.h"
#include "support/temp_home.h"

namespace framewell::runtime {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the status type's own
// namespace; inside the unnamed one below it would not be found.
void PrintTo(const DependencyStatus& status, std::ostream* out) {
  *out << debug_text(status);
}

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using support::write_script;

// Fixture executables are small shell scripts written by the tests (support/runtime_fixture.h).
class DependencyCheckTest : public support::TempHomeTest {
 protected:
  // Clears the folder first, so the table tests can call it again before each row and no damage
  // from the row before carries over.
  void SetUp() override {
    root_ = home() / "screenpipe-runtime";
    stdfs::remove_all(root_);
    support::write_passing_runtime(root_);
  }

  // The default size is 1,048,577 bytes, one above the limit: the file check wants strictly more
  // than the minimum, so the script gets as far as its probe.
  void write_engine(const std::string& body, std::size_t bytes = MINIMUM_ENGINE_BYTES + 1) {
    write_script(root_ / "screenpipe", body, bytes);
  }

  RecorderRuntimePaths paths() const { return RecorderRuntimePaths::at_root(root_); }

  // Runs the whole check and answers the final status; the events must be Checking first.
  // A time-out is published at once unless `rechecks` are given.
  DependencyStatus check(std::chrono::milliseconds deadline = PROBE_DEADLINE,
                         std::span<const std::chrono::milliseconds> rechecks = {}) {
    support::RecordingEventSink events;
    DependencyState state(paths());
    support::CapturedLogs logs;
    validate_startup_dependencies(events, state, {}, deadline, rechecks);
    const auto records = logs.records();
    // A failure logs one more record between the two status changes, so only the first, the last
    // and the one before the last are pinned down.
    EXPECT_GE(records.size(), 2u);
    if (records.size() >= 2) {
      EXPECT_EQ(records.front().message, "Recorder dependency status: Checking");
      EXPECT_EQ(records.back().message,
                "Recorder dependency status: " + debug_text(state.current()));
      EXPECT_EQ(records.back().target, DEPENDENCY_LOG_TARGET);
      if (state.current().kind == DependencyStatus::Kind::Error) {
        // The failure's text is logged at Error level just before the status change, hence second
        // from the end.
        EXPECT_EQ(records[records.size() - 2].level, observability::Level::Error);
        EXPECT_EQ(records[records.size() - 2].message,
                  "Bundled runtime verification failed: " + state.current().error);
      }
    }
    auto emitted = events.events();
    // Exactly two: the file checks and probes in between must not send the page anything of their
    // own.
    EXPECT_EQ(emitted.size(), 2u);
    if (emitted.size() == 2) {
      EXPECT_EQ(emitted[0].name, DEPENDENCY_STATUS_EVENT);
      EXPECT_EQ(emitted[0].payload, "Checking");
      EXPECT_EQ(emitted[1].payload, to_json(state.current()));
    }
    return state.current();
  }

  stdfs::path root_;
};

// Each row damages one file, or two where the order of checks matters, and expects the text of the
// first failure.
TEST_F(DependencyCheckTest, FileChecks) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& root)> arrange;
    std::string expected;  // "<root>" stands for the runtime folder
  };
  const std::string root = "<root>";
  const Case cases[] = {
      {"an engine of exactly 1 MiB is too small",
       [](const stdfs::path& r) { write_script(r / "screenpipe", "exit 0", MINIMUM_ENGINE_BYTES); },
       "Bundled screenpipe binary appears invalid at <root>/screenpipe (1048576 bytes)"},
      {"a folder in place of ffprobe",
       [](const stdfs::path& r) {
         // The file has to go first, as a folder cannot be created over it.
         stdfs::remove(r / "ffprobe");
         stdfs::create_directory(r / "ffprobe");
       },
       "Bundled ffprobe binary is not a file: <root>/ffprobe"},
      {"a missing ffmpeg is reported before the engine's probe",
       [](const stdfs::path& r) {
         stdfs::remove(r / "ffmpeg");
         // This engine would fail its probe with status 1, so getting the ffmpeg message shows
         // that the file checks all come before the first probe.
         write_script(r / "screenpipe", "exit 1", MINIMUM_ENGINE_BYTES + 1);
       },
       "Bundled ffmpeg binary is missing or unreadable at <root>/ffmpeg: No such file or "
       "directory"},
      {"an empty ffprobe",
       [](const stdfs::path& r) { std::ofstream(r / "ffprobe", std::ios::trunc).flush(); },
       "Bundled ffprobe binary appears invalid at <root>/ffprobe (0 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(root_);
    std::string expected = c.expected;
    // Only the first marker is replaced, and replace throws when find comes back empty-handed, so
    // a new row's text must hold the marker once.
    expected.replace(expected.find(root), root.size(), root_.string());
    EXPECT_EQ(check(), DependencyStatus::failed(expected));
  }
}

TEST_F(DependencyCheckTest, ReadyWhenEveryFilePassesAndRuns) {
  // One byte above the limit passes, and a symbolic link to the engine counts as the file.
  write_script(home() / "real-engine", "[ \"$1\" = --help ] || exit 3", MINIMUM_ENGINE_BYTES + 1);
  // The size must be that of the link's target: the link itself is only as long as the path it
  // holds, far below the limit.
  stdfs::remove(root_ / "screenpipe");
  stdfs::create_symlink(home() / "real-engine", root_ / "screenpipe");
  // Both scripts exit with 3 on a wrong first argument, so Ready also proves which argument each
  // is probed with. Output on either stream does not count against a probe.
  write_script(root_ / "ffmpeg",
               "[ \"$1\" = -version ] || exit 3; echo ffmpeg version; echo >&2 x");
  EXPECT_EQ(check(), DependencyStatus::ready());
}

TEST_F(DependencyCheckTest, ProbeFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"help printed, then status 1", [&] { write_engine("echo usage; exit 1"); },
       "Bundled screenpipe check failed with status 1"},
      {"killed by a signal", [&] { write_engine("kill -9 $$"); },
       "Bundled screenpipe check failed with status signal"},
      {"no execute permission",
       [&] {
         // The file check ignores permission bits, so this file passes it and the failure comes
         // from the attempt to start the program.
         stdfs::permissions(root_ / "screenpipe",
                            stdfs::perms::owner_read | stdfs::perms::owner_write);
       },
       "Failed to run bundled screenpipe: Permission denied"},
      {"ffprobe failing after the others passed",
       [&] { write_script(root_ / "ffprobe", "exit 2"); },
       "Bundled ffprobe check failed with status 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh runtime the broken engine of an earlier row would fail first, and the
    // ffprobe row would never reach ffprobe.
    SetUp();
    c.arrange();
    EXPECT_EQ(check(), DependencyStatus::failed(c.expected));
  }
}

bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing; the call only asks whether the process id still exists.
  if (::kill(pid, 0) != 0) return true;
  // A zombie nobody has reaped yet no longer runs.
  auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process may vanish between the two looks, which also means it is gone.
  if (!stat) return true;
  // The state letter follows the program name in parentheses, and the name may itself hold a ')',
  // so the last one is searched for. In "42 (sh) Z 1" it is at index 6 and the state at index 8.
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST_F(DependencyCheckTest, AHangingEngineIsKilledAfterThreeSecondsWithEverythingItStarted) {
  const stdfs::path pids = home() / "pids";
  // Records the shell's id, then that of the sleep it starts in the background. The final wait
  // keeps the shell alive, so the probe hangs with two processes to kill.
  write_engine("echo $$ > '" + pids.string() + "'; sleep 60 & echo $! >> '" + pids.string() +
               "'; wait");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(check(), DependencyStatus::failed("Timed out checking bundled screenpipe after 3 s"));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the engine was given its whole deadline.
  EXPECT_GE(took, 3s);
  // Far below the engine's own 60 s: the deadline ended it (however loaded the machine).
  EXPECT_LT(took, 30s);

  std::ifstream in(pids);
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  ASSERT_GT(shell, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(process_gone(shell));
  // The sleeper is the shell's child, not this process's, so its end may show a little later than
  // the shell's; it is polled for instead of tested once.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!process_gone(sleeper) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(process_gone(sleeper));
}

// An engine whose probe runs out of time on its first `slow_runs` runs (a loaded machine),
// and passes after. Each run is counted in `runs`.
std::string slow_then_passing_engine(const stdfs::path& runs, int slow_runs) {
  // The line is added before the count is taken, so a run that times out is counted too. With
  // slow_runs 2, runs one and two see 1 and 2 lines and sleep; run three sees 3 and exits with 0.
  // The exec puts the sleep in the shell's place, leaving no child behind.
  return "echo run >> '" + runs.string() + "'; [ \"$(wc -l < '" + runs.string() + "')\" -gt " +
         std::to_string(slow_runs) + " ] || exec sleep 60; exit 0";
}

// A file that was never written counts as no runs, since the first read fails.
std::size_t count_runs(const stdfs::path& runs) {
  std::ifstream in(runs);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

// A probe that runs out of time proves nothing: the check runs again after a pause, and only
// the answer of a run that finished is published.
TEST_F(DependencyCheckTest, ATimedOutProbeIsCheckedAgainBeforeAnythingIsPublished) {
  const stdfs::path runs = home() / "runs";
  write_engine(slow_then_passing_engine(runs, 2));
  // One more re-check than needed: stopping at three runs shows that the first real answer ends
  // the loop.
  const std::chrono::milliseconds rechecks[] = {10ms, 10ms, 10ms};
  support::RecordingEventSink events;
  DependencyState state(paths());
  support::CapturedLogs logs;
  validate_startup_dependencies(events, state, {}, PROBE_DEADLINE, rechecks);
  EXPECT_EQ(state.current(), DependencyStatus::ready());
  EXPECT_EQ(count_runs(runs), 3u);
  std::vector<json::Json> published;
  for (const auto& event : events.events()) published.push_back(event.payload);
  // The two time-outs leave no trace here, not even a second Checking.
  EXPECT_EQ(published, (std::vector<json::Json>{"Checking", "Ready"}));
  std::size_t warnings = 0;
  for (const auto& record : logs.records()) {
    // Adds 1 only when level and text both match. The delays are equal, so both warnings read the
    // same.
    warnings += record.level == observability::Level::Warn &&
                record.message ==
                    "Timed out checking bundled screenpipe after 3 s; checking again in 10 ms";
  }
  EXPECT_EQ(warnings, 2u) << logs.all_text();
}

// Once the re-checks are used up the time-out is published; the engine's start then checks
// once more. A real failure is never checked again.
TEST_F(DependencyCheckTest, TheEnginesStartChecksAgainOnlyAfterATimeOut) {
  const stdfs::path runs = home() / "runs";
  const std::chrono::milliseconds rechecks[] = {10ms};
  support::RecordingEventSink events;

  write_engine(slow_then_passing_engine(runs, 2));
  DependencyState timed_out(paths());
  // One re-check makes two runs, and both are slow, so the time-out becomes the published error.
  validate_startup_dependencies(events, timed_out, {}, PROBE_DEADLINE, rechecks);
  EXPECT_EQ(timed_out.current(),
            DependencyStatus::failed("Timed out checking bundled screenpipe after 3 s"));
  // The third run is the first to pass, so the status moves from Error to Ready without a new
  // state object.
  EXPECT_EQ(recheck_if_unknown(events, timed_out, {}), DependencyStatus::ready());
  EXPECT_EQ(count_runs(runs), 3u);
  EXPECT_EQ(dependency_status(timed_out), "Ready");

  // The run file is kept from above with its 3 lines; the single run of this failing engine brings
  // it to 4.
  write_engine("echo run >> '" + runs.string() + "'; exit 1");
  DependencyState failed(paths());
  validate_startup_dependencies(events, failed, {}, PROBE_DEADLINE, rechecks);
  const auto failure = DependencyStatus::failed("Bundled screenpipe check failed with status 1");
  EXPECT_EQ(failed.current(), failure);
  EXPECT_EQ(recheck_if_unknown(events, failed, {}), failure);
  EXPECT_EQ(count_runs(runs), 4u) << "a failed probe was run again";
}

TEST_F(DependencyCheckTest, StoppingTheCheckKillsTheProbeAndPublishesNothingMore) {
  const stdfs::path pid_file = home() / "probe-pid";
  // The id is written under another name and then renamed, so once the final file exists its
  // content is complete. The exec keeps the recorded id for the sleep.
  write_engine("echo $$ > '" + pid_file.string() + ".part'; mv '" + pid_file.string() + ".part' '" +
               pid_file.string() + "'; exec sleep 60");
  auto events = std::make_shared<support::RecordingEventSink>();
  DependencyState state(paths());
  pid_t probe = 0;
  std::chrono::steady_clock::duration stopping{};
  {
    // The thread gets a copy of the state, but copies share one status, so the original shows what
    // the thread published.
    auto check = spawn_startup_dependency_check(events, state);
    // Stopped while the engine's probe runs.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!stdfs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(stdfs::exists(pid_file)) << "the engine's probe never ran";
    std::ifstream(pid_file) >> probe;
    ASSERT_GT(probe, 0);
    const auto started = std::chrono::steady_clock::now();
    // Assigning an empty thread requests the stop and joins the old one, so the measured time
    // covers both. It must stay under 1.5 s, half the probe's 3 s.
    check = {};
    stopping = std::chrono::steady_clock::now() - started;
  }
  // Killed, not waited out to the probe's own limit.
  EXPECT_LT(stopping, PROBE_DEADLINE / 2);
  EXPECT_TRUE(process_gone(probe));
  // The one event is the opening Checking; a stopped check must not pass for a failed one.
  EXPECT_EQ(events->count(DEPENDENCY_STATUS_EVENT), 1u);
  EXPECT_EQ(state.current(), DependencyStatus::checking());
}

TEST_F(DependencyCheckTest, CommandsDuringAndAfterTheCheck) {
  // Slow enough that the 100 ms wait below ends while the check is still running.
  write_engine("sleep 0.3");
  auto events = std::make_shared<support::RecordingEventSink>();
  DependencyState state(paths());
  EXPECT_EQ(dependency_status(state), "Checking");

  // The waiter may start before the check does: a new state is already Checking, so it waits
  // either way.
  auto waiting = std::async(std::launch::async, [&] { return check_screenpipe_installed(state); });
  auto check = spawn_startup_dependency_check(events, state);
  EXPECT_EQ(dependency_status(state), "Checking");
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(waiting.get(), true);
  EXPECT_EQ(dependency_status(state), "Ready");
  // After the check, the answer comes at once.
  EXPECT_EQ(check_screenpipe_installed(state), true);

  DependencyState failed(paths());
  // Published by hand, with no check run, to test the commands' answers alone.
  failed.set_status(*events, DependencyStatus::failed("Bundled ffmpeg binary is not a file: x"));
  EXPECT_EQ(check_screenpipe_installed(failed),
            Result<bool>(fail("Bundled ffmpeg binary is not a file: x")));
  EXPECT_EQ(dependency_status(failed),
            (json::Json{{"Error", "Bundled ffmpeg binary is not a file: x"}}));

  std::stop_source stop;
  // No check is started for this state, so only the stop request can end the wait.
  DependencyState never(paths());
  auto abandoned =
      std::async(std::launch::async, [&] { return never.wait_until_checked(stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(abandoned.get(), Result<DependencyStatus>(fail("Dependency status channel closed")));
}

// Only the error form quotes its text, and quotes inside it are escaped.
TEST(DependencyStatusText, LogForm) {
  EXPECT_EQ(debug_text(DependencyStatus::checking()), "Checking");
  EXPECT_EQ(debug_text(DependencyStatus::ready()), "Ready");
  EXPECT_EQ(debug_text(DependencyStatus::failed("say \"no\"")), R"(Error("say \"no\""))");
}

}  // namespace
}  // namespace framewell::runtime
