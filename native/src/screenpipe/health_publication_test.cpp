// What a health reading does to the supervisor: when it is dropped, when it only shows,
// when it moves Starting to Running, and how the recording start is learned.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "screenpipe/manager.h"
#include "support/captured_logs.h"
#include "support/fake_clock.h"
#include "support/recording_event_sink.h"

namespace framewell::screenpipe {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kSession = "2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b";
// The session start on the wall clock; learned recording starts are expected as this plus the
// rounded media offset in milliseconds.
constexpr std::int64_t kStartedAtMs = 1'700'000'000'000;
// The same start on the continuous clock. Being non-zero, it shows up a session age taken without
// subtracting it: at an age of 1000 ms the raw reading is 6000 ms, and an offset of 1500.5 would
// wrongly look past.
constexpr std::uint64_t kStartContinuousNs = 5'000'000'000;

// One call to observe_session, with the session id copied into an owned string so it can be
// checked after the call.
struct Observation {
  std::string session;
  HdCaptureHealthDetail sample;
};

class HealthPublication : public ::testing::Test {
 protected:
  // The services reach the fixture through references and this. manager_ is declared last, so the
  // fixture releases it before the clock, mutex and vector they use.
  HealthPublication() {
    SupervisorServices services;
    services.clock = &clock_;
    services.continuous_now = [this] { return continuous_; };
    services.observe_session = [this](std::string_view session,
                                      const HdCaptureHealthDetail& sample) -> Result<void> {
      std::lock_guard lock(mutex_);
      // Recorded before the failure is decided, so a failing call still shows up in
      // observations().
      observations_.push_back({std::string(session), sample});
      if (observe_fails_) return fail("no session file");
      return {};
    };
    manager_ = Manager::with_runtime({}, false, std::move(services));
    // Readings are dropped while this is false, so each test starts with capture wanted.
    manager_->desired_running.store(true);
  }

  // Opening again also forgets a recording start learned earlier, which lets one test run several
  // independent cases.
  void open_session() {
    manager_->recording_session_id.set(kSession);
    manager_->recording_session_timing.set(
        RecordingSessionTiming{std::nullopt, kStartedAtMs, kStartContinuousNs});
  }

  // The session started `elapsed` ago on the continuous clock.
  void session_age(milliseconds elapsed) {
    // An age of 3000 ms puts the clock at 8,000,000,000 ns.
    continuous_ = nanoseconds(kStartContinuousNs) + elapsed;
  }

  // A healthy reply with a capture block, where only the media offset varies; nullopt means the
  // engine has given no figure yet.
  static HealthDetail reading(std::optional<double> media_start_relative_ms) {
    HealthDetail detail;
    detail.status = "healthy";
    detail.status_code = 200;
    HdCaptureHealthDetail hd;
    hd.status = "recording";
    hd.media_start_relative_ms = media_start_relative_ms;
    detail.hd_capture = hd;
    return detail;
  }

  // Returns a copy taken under the lock that the observer also holds while appending.
  std::vector<Observation> observations() {
    std::lock_guard lock(mutex_);
    return observations_;
  }

  base::FakeClock clock_;
  nanoseconds continuous_{kStartContinuousNs};
  std::mutex mutex_;
  std::vector<Observation> observations_;
  bool observe_fails_ = false;
  std::shared_ptr<support::RecordingEventSink> sink_ =
      std::make_shared<support::RecordingEventSink>();
  AppHandle app_{sink_};
  std::shared_ptr<Manager> manager_;
};

// A dropped reading leaves no trace: the status stays, nothing is stored and no event goes out.
TEST_F(HealthPublication, DroppedWhileCaptureIsNotWanted) {
  manager_->desired_running.store(false);
  manager_->set_status(app_, Status::starting());
  manager_->apply_health_detail(app_, reading(1.0));
  EXPECT_EQ(manager_->get_status(), Status::starting());
  EXPECT_EQ(manager_->get_health_detail(), std::nullopt);
  EXPECT_EQ(sink_->count(HEALTH_DETAIL_EVENT), 0u);
}

TEST_F(HealthPublication, StartingBecomesRunningWithOneEvent) {
  manager_->set_status(app_, Status::starting());
  manager_->apply_health_detail(app_, reading(std::nullopt));
  EXPECT_EQ(manager_->get_status(), Status::running());
  // Starting and Running, each plain and numbered (the move is the next change), then the
  // reading.
  auto events = sink_->events();
  // Asserted before indexing, since a shorter list would make the accesses below run past its end.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2].name, STATUS_EVENT);
  EXPECT_EQ(events[2].payload, json::Json("Running"));
  EXPECT_EQ(events[3].name, SEQUENCED_STATUS_EVENT);
  EXPECT_EQ(events[3].payload, (json::Json{{"status", "Running"}, {"sequence", 2}}));
  EXPECT_EQ(manager_->get_sequenced_status(), (SequencedStatus{Status::running(), 2}));
  EXPECT_EQ(events[4].name, HEALTH_DETAIL_EVENT);
  EXPECT_EQ(events[4].payload["status"], "healthy");
  ASSERT_TRUE(manager_->get_health_detail());
  EXPECT_EQ(manager_->get_health_detail()->status, "healthy");

  // A healthy reading must not clear an error, so the same call that moved Starting leaves this
  // status alone.
  manager_->set_status(app_, Status::error("broken"));
  manager_->apply_health_detail(app_, reading(std::nullopt));
  EXPECT_EQ(manager_->get_status(), Status::error("broken")) << "only Starting moves";
}

TEST_F(HealthPublication, ARecoveryInProgressOnlySeesTheReading) {
  // The open session and the raised warning give an ordinary reading something to add, so their
  // absence below shows that those steps were skipped.
  open_session();
  manager_->low_disk_warning.set(true);
  manager_->set_status(app_, Status::starting());
  {
    // Held across the call to stand for a recovery under way. The reading is still stored, but it
    // neither changes the status nor reaches the session observer.
    std::lock_guard recovery(manager_->restart_lock);
    manager_->apply_health_detail(app_, reading(10.0));
  }
  EXPECT_EQ(manager_->get_status(), Status::starting());
  auto stored = manager_->get_health_detail();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->disk_space_warning);
  EXPECT_FALSE(stored->recording_started_at_ms);
  EXPECT_TRUE(observations().empty());
}

TEST_F(HealthPublication, RestartCounterResetsAfterSixtySecondsOfRunning) {
  manager_->process_started_at.set(clock_.now());
  manager_->restart_attempt.store(4);
  // Just short of the limit, so the count of 4 has to survive. The next 100 ms bring the run time
  // to exactly 60,000 ms, which already counts as long enough.
  clock_.advance(milliseconds(59'900));
  manager_->apply_health_detail(app_, reading(std::nullopt));
  EXPECT_EQ(manager_->restart_attempt.load(), 4u);
  clock_.advance(milliseconds(100));
  manager_->apply_health_detail(app_, reading(std::nullopt));
  EXPECT_EQ(manager_->restart_attempt.load(), 0u);
}

TEST_F(HealthPublication, RecordingStartIsLearnedOnceFromAPlausibleSample) {
  struct Step {
    const char* name;
    milliseconds session_age;
    std::optional<double> reported;
    std::optional<std::int64_t> expected;
  };
  // The steps share one manager and build on each other, so their order matters. An offset of
  // 1500.5 is refused at an age of 1000 ms, because it lies in the future, and accepted at 3000 ms
  // as 1501. The later 9000.0 would be plausible at 10,000 ms, yet the first accepted start stays.
  const Step steps[] = {
      {"no figure yet", milliseconds(1000), std::nullopt, std::nullopt},
      {"later than now: not yet", milliseconds(1000), 1500.5, std::nullopt},
      {"negative", milliseconds(3000), -1.0, std::nullopt},
      {"accepted, rounded half up", milliseconds(3000), 1500.5, kStartedAtMs + 1501},
      {"kept whatever comes later", milliseconds(10'000), 9000.0, kStartedAtMs + 1501},
      {"kept without a figure", milliseconds(11'000), std::nullopt, kStartedAtMs + 1501},
  };
  open_session();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    session_age(step.session_age);
    manager_->apply_health_detail(app_, reading(step.reported));
    auto stored = manager_->get_health_detail();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->recording_started_at_ms, step.expected);
  }
}

TEST_F(HealthPublication, RoundingAndTheEqualCase) {
  struct Case {
    double reported;
    milliseconds age;
    std::optional<std::int64_t> expected;
  };
  // The fractions straddle the half: 1500.4 goes down to 1500 and 1500.5 up to 1501. In the last
  // case offset and age are both 2000 ms, which shows that the limit itself is accepted.
  const Case cases[] = {
      {1500.4, milliseconds(2000), kStartedAtMs + 1500},
      {1500.5, milliseconds(2000), kStartedAtMs + 1501},
      {2000.0, milliseconds(2000), kStartedAtMs + 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    // Without reopening, the start learned in the first case would be kept for the others.
    open_session();
    session_age(c.age);
    manager_->publish_health_detail(app_, reading(c.reported));
    EXPECT_EQ(manager_->get_health_detail()->recording_started_at_ms, c.expected);
  }
}

TEST_F(HealthPublication, UnreachableRecordCarriesWarningAndKnownStart) {
  open_session();
  session_age(milliseconds(5000));
  // Teaches the session its start. The unreachable record published next has no capture block, so
  // the start it shows can only come from what was remembered here.
  manager_->publish_health_detail(app_, reading(1000.0));
  manager_->low_disk_warning.set(true);
  manager_->publish_health_detail(app_, unreachable_health_detail());
  auto stored = manager_->get_health_detail();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, "unreachable");
  EXPECT_EQ(stored->recording_started_at_ms, kStartedAtMs + 1000);
  EXPECT_EQ(stored->disk_space_warning, std::string(LOW_DISK_WARNING));
}

TEST_F(HealthPublication, SamplesGoToTheSessionAndAFailureIsOnlyLogged) {
  support::CapturedLogs logs;
  // The reading carries a sample, but there is no session to give it to, so the observer is not
  // called.
  manager_->publish_health_detail(app_, reading(1.0));
  EXPECT_TRUE(observations().empty()) << "no session open";
  open_session();
  observe_fails_ = true;
  manager_->publish_health_detail(app_, reading(1.0));
  auto seen = observations();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].session, kSession);
  EXPECT_EQ(seen[0].sample.status, "recording");
  // The end of this text is the observer's own error, so the log has to pass on the cause.
  EXPECT_NE(logs.all_text().find("Capture summary unavailable: no session file"),
            std::string::npos);
  EXPECT_TRUE(manager_->get_health_detail()) << "published all the same";
}

TEST_F(HealthPublication, NoRecordingStartWithoutASession) {
  // With no session timing there is no wall-clock start to add the offset to, so the field stays
  // absent.
  manager_->publish_health_detail(app_, reading(1.0));
  EXPECT_FALSE(manager_->get_health_detail()->recording_started_at_ms);
}

}  // namespace
}  // namespace framewell::screenpipe
