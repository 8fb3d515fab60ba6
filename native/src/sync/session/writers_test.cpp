/*
 * Exercises the stored state of a recording session as capture samples are folded in, as it is
 * ended and as its lock breaks. Each test starts from one saved session that is still running and
 * drives it through the session_health calls; most then read the session back from storage instead
 * of trusting the return value alone. The engine reports raw counters that may restart from zero,
 * while the manifest holds running totals. The last test breaks a process-wide lock, so it does
 * its work in a child process.
 */
#include "sync/session/writers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/capture_db.h"
#include "support/temp_home.h"
#include "sync/session/health.h"

namespace framewell::sync {
namespace {

// Must have the form of a UUID, because the session calls refuse other ids before they look for a
// file.
constexpr const char* kSession = "2f1c1b4e-3a55-4d3c-9e2b-6c1f0e9d8a7b";

// Saves a session with a start time and no end before each test. A failed save is a fatal
// assertion in SetUp, so the test body does not run on a half-made state.
class CaptureSampleFold : public support::TempHomeTest {
 protected:
  void SetUp() override {
    session_health::StoredSession session;
    session.user_id = "user-1";
    session.manifest.session_id = kSession;
    session.manifest.started_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(session_health::save(session));
  }

  static session_health::CaptureSample sample(std::optional<double> effective,
                                              std::optional<double> requested,
                                              std::uint64_t capture, std::uint64_t encoder,
                                              std::uint64_t skipped) {
    // The struct takes the requested rate before the effective one, the reverse of this helper's
    // parameters. Both are optional doubles, so a mix-up would compile and exchange the two rates.
    return {requested, effective, capture, encoder, skipped};
  }
};

TEST_F(CaptureSampleFold, RatesRangeAndCountersSurviveEngineRestarts) {
  ASSERT_TRUE(session_health::observe(kSession, sample(29.5, 30, 2, 1, 0)));
  // Negative zero still counts as a measured rate and becomes the minimum. The dropped-frame
  // counter went from 2 to 5, so this sample adds 3, while the encoder's stays at 1 and adds
  // nothing.
  ASSERT_TRUE(session_health::observe(kSession, sample(-0.0, -1, 5, 1, 3)));
  // The engine restarted: its counters began again from zero.
  ASSERT_TRUE(session_health::observe(kSession, sample(std::nullopt, 15, 1, 0, 2)));

  auto stored = session_health::read(kSession);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->manifest.capture);
  const auto& capture = *stored->manifest.capture;
  // The third sample has no effective rate, so it adds to the counters but not to this number.
  EXPECT_EQ(capture.samples, 2u);
  EXPECT_EQ(capture.min_effective_fps, 0.0);
  EXPECT_EQ(capture.max_effective_fps, 29.5);
  EXPECT_EQ(capture.requested_fps, 15.0);
  // 2 from the first sample, 5 - 2 = 3 from the second, then the whole 1 from the third, since a
  // value below the previous one means a restart.
  EXPECT_EQ(capture.capture_dropped_frames, 2u + 3u + 1u);
  EXPECT_EQ(capture.encoder_dropped_frames, 1u);
  EXPECT_EQ(capture.skipped_frames, 3u + 2u);
  // These are the raw values of the latest sample, not the totals: the next sample is measured
  // against them.
  EXPECT_EQ(stored->last_counters, (std::array<std::uint64_t, 3>{1, 0, 2}));
}

TEST_F(CaptureSampleFold, EndedOrMissingSessionsAreLeftAlone) {
  auto stored = session_health::read(kSession);
  // The end time alone closes the session to samples: observe still reports success but adds no
  // capture summary.
  stored->manifest.ended_at = "2026-01-01T01:00:00+00:00";
  ASSERT_TRUE(session_health::save(*stored));
  ASSERT_TRUE(session_health::observe(kSession, sample(30, 30, 1, 1, 1)));
  EXPECT_FALSE(session_health::read(kSession)->manifest.capture);

  // A well-formed id without a stored session is an error, unlike an ended session.
  EXPECT_FALSE(
      session_health::observe("7d5e0f0a-1111-4c3c-9e2b-6c1f0e9d8a7b", sample(30, 30, 0, 0, 0)));
}

TEST_F(CaptureSampleFold, CountersFoldToRunningTotals) {
  // 5, 8, 2 (the engine restarted), 4.
  const std::uint64_t raw[] = {5, 8, 2, 4};
  // 5, then 8 - 5 = 3 more, then 2 counted whole because it is below 8, then 4 - 2 = 2 more, which
  // gives 12.
  const std::uint64_t totals[] = {5, 8, 10, 12};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(session_health::observe(kSession, sample(std::nullopt, 30, raw[i], 0, 0)));
    auto stored = session_health::read(kSession);
    ASSERT_TRUE(stored && stored->manifest.capture);
    EXPECT_EQ(stored->manifest.capture->capture_dropped_frames, totals[i]);
    // A sample without a usable rate still makes the summary.
    EXPECT_EQ(stored->manifest.capture->samples, 0u);
  }
  EXPECT_EQ(session_health::read(kSession)->last_counters[0], 4u);
}

TEST_F(CaptureSampleFold, EndRunsOnceAndObserveAfterItChangesNothing) {
  ASSERT_TRUE(session_health::begin(kSession, "user-1"));
  ASSERT_TRUE(session_health::end(kSession, 1500.0, true));
  const std::string first = *session_health::read(kSession)->manifest.ended_at;

  // The second end differs in both duration and flag, so any overwriting would show in the checks
  // below.
  ASSERT_TRUE(session_health::end(kSession, 9999.0, false));
  ASSERT_TRUE(session_health::observe(kSession, sample(30, 30, 7, 7, 7)));
  auto stored = session_health::read(kSession);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->manifest.ended_at, first);
  EXPECT_EQ(stored->manifest.duration_ms, 1500.0);
  EXPECT_TRUE(stored->manifest.finalized);
  EXPECT_FALSE(stored->manifest.capture);
}

TEST_F(CaptureSampleFold, EndTakesTheSessionsInventory) {
  auto db = support::CaptureDb::create(home());
  const auto data = home() / ".screenpipe" / "data";
  std::filesystem::create_directories(data);
  // Only this file is put on disk, and the temporary stream closes it at the end of the statement,
  // before the inventory is taken.
  std::ofstream(data / "kept.mp4") << "video";
  db.add_video_chunk({.id = 4, .file_path = (data / "kept.mp4").string(), .session_id = kSession});
  db.add_video_chunk({.id = 9, .file_path = (data / "gone.mp4").string(), .session_id = kSession});
  // Its file exists, but it belongs to another session, so id 12 must appear in neither list.
  db.add_video_chunk({.id = 12, .file_path = (data / "kept.mp4").string(), .session_id = "other"});
  db.add_ui_event({.session_id = kSession});
  db.add_ui_event({.session_id = kSession});
  db.close();

  ASSERT_TRUE(session_health::end(kSession, 10.0, true));
  auto stored = session_health::read(kSession);
  ASSERT_TRUE(stored);
  // A chunk whose file is gone is still expected: 9 stands here and in missing_files as well.
  EXPECT_EQ(stored->manifest.expected_video_ids, (std::vector<std::int64_t>{4, 9}));
  EXPECT_EQ(stored->missing_files, std::vector<std::int64_t>{9});
  EXPECT_EQ(stored->manifest.expected_input_count, 2U);
}

TEST_F(CaptureSampleFold, AnIdThatIsNotAUuidTouchesNoFile) {
  const auto before = session_health::manifest_ids();
  ASSERT_TRUE(before);
  // The braces run all three calls before the first pass of the loop, so the comparison after it
  // covers each of them.
  for (auto result : {session_health::begin("abc", "user-1"), session_health::end("abc", 1.0, true),
                      session_health::observe("abc", sample(30, 30, 0, 0, 0))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Invalid recording session ID");
  }
  EXPECT_EQ(session_health::manifest_ids(), before);
}

// Breaks the process-wide lock the way a failing holder would, then tries every operation
// that takes it; true when each one refused with the broken lock's text.
bool every_writer_and_query_refuses_after_a_failed_holder() {
  try {
    // The exception unwinds through the guard while it holds the lock, and that is what breaks it.
    auto guard = session_health::FILE_LOCK.lock();
    throw std::runtime_error("writer failed half-way");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "poisoned lock: another task failed inside";
  const session_health::CaptureSample sample{30.0, 30.0, 0, 0, 0};
  bool refused = true;
  for (const Result<void>& result :
       {session_health::begin(kSession, "user-1"), session_health::observe(kSession, sample),
        session_health::end(kSession, 1.0, true)}) {
    // The order matters: the error text is read only once the result is known to have failed.
    refused = refused && !result && result.error() == poisoned;
  }
  auto recovery = session_health::recovery_error();
  auto awaiting = session_health::sessions_awaiting_input_inventory();
  return refused && !recovery && recovery.error() == poisoned && !awaiting &&
         awaiting.error() == poisoned;
}

// The lock stays broken for the rest of the process, so the check runs in a child.
TEST_F(CaptureSampleFold, AfterAHolderFailedEveryWriterAndQueryRefusesAtOnce) {
  // The exit code carries the answer to the parent, and _Exit leaves the child without running
  // destructors or exit handlers.
  EXPECT_EXIT(std::_Exit(every_writer_and_query_refuses_after_a_failed_holder() ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace framewell::sync
