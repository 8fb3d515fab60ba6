/*
 * Checks the storage decision at its exact byte limits, then the same decision as the manager
 * applies it over a series of samples, and last the two measurements that feed it. The decision
 * tests use made-up figures, either passed in directly or returned by replaced supervisor
 * services, so they need no full disk. The measuring tests work on real files in a temporary home.
 * The series tests depend on the order of their samples, because the manager's warning flag
 * carries over from one call to the next.
 */
#include "screenpipe/storage/storage_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "screenpipe/manager.h"
#include "support/recording_notifier.h"
#include "support/temp_home.h"

namespace framewell::screenpipe {
namespace {

// Both figures read 10.0 because this text is expected for 10 GiB less one byte, which rounds up
// to the floor itself.
const std::string kFreeSpaceText =
    "Recording paused: Velto Workspace needs 10.0 GB free; 10.0 GB is available. Uploads will "
    "continue. Resume recording after space is available.";
const std::string kBudgetText =
    "Recording paused: local recordings reached 19.0 GB of the 20.0 GB storage budget. Uploads "
    "will continue; unconfirmed videos will be kept. Resume recording after space is "
    "available.";
const std::string kNoFigureText =
    "Cannot check free disk space. Recording is paused to protect your disk.";

using support::RecordingNotifier;

// A manager whose storage sample the test sets.
struct GuardedManager {
  std::atomic<std::uint64_t> recordings{0};
  // Empty until a test sets it, which the check treats as free space that could not be read.
  std::optional<std::uint64_t> free_bytes;
  std::atomic<int> walks{0};
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<Manager> manager;

  GuardedManager() {
    SupervisorServices services;
    services.measure_recordings = [this]() -> Result<std::uint64_t> {
      ++walks;
      return recordings.load();
    };
    services.measure_free_space = [this] { return free_bytes; };
    services.notifier = notifier;
    manager = Manager::with_runtime({}, false, std::move(services));
  }
};

TEST(CaptureStorageCheck, ThresholdsAndTexts) {
  struct Case {
    const char* name;
    bool warning_before;
    std::optional<std::uint64_t> free_bytes;
    std::uint64_t recordings;
    bool warning_after;
    std::optional<bool> notify;  // nullopt: fails with `error`
    std::string error;
  };
  // Each limit is tried on the byte itself and one byte below. The free-space limits act strictly
  // below their figure, so exactly 10 GiB still records, while the recordings budget already
  // pauses at exactly 19 GiB. The row with 9 GiB free and 25 GiB recorded breaks both limits and
  // fixes which text is given.
  const Case cases[] = {
      {"exactly 15 GiB free", false, 15 * GIB, 0, false, false, ""},
      {"one byte under 15 GiB", false, 15 * GIB - 1, 0, true, true, ""},
      {"already on, 15.5 GiB", true, 15 * GIB + GIB / 2, 0, true, false, ""},
      {"on, exactly 16 GiB", true, 16 * GIB, 0, false, false, ""},
      {"exactly 10 GiB free", false, 10 * GIB, 0, true, true, ""},
      {"10 GiB less one byte", false, 10 * GIB - 1, 0, true, std::nullopt, kFreeSpaceText},
      {"recordings exactly 19 GiB", false, 50 * GIB, 19 * GIB, false, std::nullopt, kBudgetText},
      {"recordings one byte under", false, 50 * GIB, 19 * GIB - 1, false, false, ""},
      {"both limits: free space wins", false, 9 * GIB, 25 * GIB, true, std::nullopt,
       "Recording paused: Velto Workspace needs 10.0 GB free; 9.0 GB is available. Uploads "
       "will continue. Resume recording after space is available."},
      {"no figure, warning kept on", true, std::nullopt, 0, true, std::nullopt, kNoFigureText},
      {"no figure, warning kept off", false, std::nullopt, 0, false, std::nullopt, kNoFigureText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool warning = c.warning_before;
    auto result = manager::check_capture_storage(c.free_bytes, c.recordings, warning);
    // Checked before the result is looked at, since a failing check also updates the flag: 9 GiB
    // free fails and still leaves the warning on.
    EXPECT_EQ(warning, c.warning_after);
    if (c.notify) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, *c.notify);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(EnsureCaptureStorage, OneNotificationPerCrossing) {
  GuardedManager guarded;
  auto& manager = *guarded.manager;
  const support::RecordedNotification running_low{std::string(LOW_DISK_NOTIFICATION_TITLE),
                                                  std::string(LOW_DISK_WARNING)};

  guarded.free_bytes = 15 * GIB;
  ASSERT_TRUE(manager.ensure_capture_storage(std::nullopt));
  EXPECT_TRUE(guarded.notifier->shown().empty());
  EXPECT_FALSE(manager.low_disk_warning.get());

  // Two samples below the limit give one notification: the first turns the warning on, the second
  // finds it on already.
  guarded.free_bytes = 15 * GIB - 1;
  ASSERT_TRUE(manager.ensure_capture_storage(std::nullopt));
  ASSERT_TRUE(manager.ensure_capture_storage(std::nullopt));
  EXPECT_EQ(guarded.notifier->shown(), std::vector<support::RecordedNotification>{running_low});
  EXPECT_TRUE(manager.low_disk_warning.get());

  // Reaching 16 GiB turns the warning off again, which makes the fall to 14 GiB a new crossing
  // with a second notification. Going back to only 15.5 GiB would have left the warning on and the
  // count at one.
  guarded.free_bytes = 16 * GIB;
  ASSERT_TRUE(manager.ensure_capture_storage(std::nullopt));
  guarded.free_bytes = 14 * GIB;
  ASSERT_TRUE(manager.ensure_capture_storage(std::nullopt));
  EXPECT_EQ(guarded.notifier->shown(),
            (std::vector<support::RecordedNotification>{running_low, running_low}));
}

TEST(EnsureCaptureStorage, AFallBelowTheFloorPausesWithoutTheRunningLowNotice) {
  GuardedManager guarded;
  auto& manager = *guarded.manager;
  guarded.free_bytes = 20 * GIB;
  ASSERT_TRUE(manager.ensure_capture_storage(std::nullopt));
  // This sample turns the warning on, but it fails, so no notification is due. At 12 GiB recording
  // may go on and the flag is already set, so the notice stays away there too.
  guarded.free_bytes = 9 * GIB;
  auto paused = manager.ensure_capture_storage(std::nullopt);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().starts_with("Recording paused: Velto Workspace needs 10.0 GB"));
  guarded.free_bytes = 12 * GIB;
  ASSERT_TRUE(manager.ensure_capture_storage(std::nullopt));
  EXPECT_TRUE(guarded.notifier->shown().empty()) << "the warning was already on";
}

TEST(EnsureCaptureStorage, ACachedSizeSkipsTheWalk) {
  GuardedManager guarded;
  guarded.free_bytes = 100 * GIB;
  guarded.recordings = 7;
  // Without a size the manager measures the recordings itself and hands the figure back, so that a
  // caller can pass it in again.
  auto measured = guarded.manager->ensure_capture_storage(std::nullopt);
  ASSERT_TRUE(measured);
  EXPECT_EQ(*measured, 7u);
  // 123 differs from the 7 a walk would find, so getting it back shows that the given size was
  // used.
  auto cached = guarded.manager->ensure_capture_storage(123);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, 123u);
  EXPECT_EQ(guarded.walks.load(), 1);
  // A size that was passed in is held against the budget just like a measured one.
  auto over = guarded.manager->ensure_capture_storage(19 * GIB);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kBudgetText);
}

TEST(EnsureCaptureStorage, AFailedWalkIsThePauseText) {
  SupervisorServices services;
  services.measure_recordings = []() -> Result<std::uint64_t> {
    return fail("Could not measure recording storage: Permission denied");
  };
  // Must not run at all: the recordings are measured first, and a failure there ends the check
  // with the walk's own text.
  services.measure_free_space = []() -> std::optional<std::uint64_t> {
    ADD_FAILURE() << "free space is not read after a failed walk";
    return 0;
  };
  auto manager = Manager::with_runtime({}, false, std::move(services));
  auto result = manager->ensure_capture_storage(std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not measure recording storage: Permission denied");
}

class VolumeSpace : public support::TempHomeTest {};

TEST_F(VolumeSpace, AMissingFolderIsMeasuredOnItsNearestAncestor) {
  // Several levels are absent here, so the lookup has to climb more than one step before it finds
  // a folder it can measure.
  auto missing = manager::volume_available_bytes(home() / ".screenpipe" / "not" / "yet");
  auto existing = manager::volume_available_bytes(home());
  ASSERT_TRUE(missing);
  ASSERT_TRUE(existing);
  // The same volume; other tests write meanwhile, so allow a little drift.
  EXPECT_NEAR(static_cast<double>(*missing), static_cast<double>(*existing), 512.0 * 1024 * 1024);
  EXPECT_TRUE(manager::capture_volume_available_bytes());
}

// The supervisor measures with the program's one recordings measure unless told otherwise.
class RecordingStorage : public support::TempHomeTest {
 protected:
  static Result<std::uint64_t> recording_disk_usage() {
    return SupervisorServices::real({}).measure_recordings();
  }
  void file(const std::filesystem::path& relative, std::size_t bytes) {
    // A full path passed as `relative` replaces everything to its left, as the path operator does,
    // which lets the churn test below hand over the folders it builds itself.
    const auto path = home() / ".screenpipe" / relative;
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before anything measures it.
    std::ofstream(path) << std::string(bytes, 'x');
  }
};

TEST_F(RecordingStorage, CountsOnlyMediaWhereTheEngineKeepsIt) {
  auto empty = recording_disk_usage();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u) << "no .screenpipe folder";

  file("a.mp4", 1000);
  file("b.wav", 500);
  file("notes.txt", 70);
  file("db.sqlite", 4096);
  // The uppercase extension is not in the expected total, so the match on the name's ending is
  // case-sensitive.
  file("X.MP4", 1000);
  // Counted despite its ending: under data the extension does not decide, unlike at the top, where
  // notes.txt is left out.
  file("data/2024/chunk.tmp", 10);
  file("velto-preview-images/p.jpg", 20);
  file("other/v.mp4", 3000);
  // Following this link would count the 1000 bytes of a.mp4 twice.
  std::filesystem::create_symlink(home() / ".screenpipe" / "a.mp4",
                                  home() / ".screenpipe" / "data" / "link.mp4");
  std::filesystem::create_directories(home() / "elsewhere");
  std::ofstream(home() / "elsewhere" / "big.mp4") << std::string(5000, 'x');
  // Following this folder link would add the 5000 bytes of a file that lies outside the
  // recordings.
  std::filesystem::create_directory_symlink(home() / "elsewhere",
                                            home() / ".screenpipe" / "velto-preview-images" / "l");

  auto total = recording_disk_usage();
  ASSERT_TRUE(total) << total.error();
  // 1530 bytes: a.mp4, b.wav, chunk.tmp and p.jpg.
  EXPECT_EQ(*total, 1000u + 500u + 10u + 20u);
}

// Folders come and go under the engine while it records; one that vanishes between the
// listing and the visit must not end the walk and hide everything after it.
TEST_F(RecordingStorage, AFolderVanishingDuringTheWalkHidesNothingElse) {
  // These three files stay in place throughout and add up to 600 bytes. They lie in folders named
  // before and after the churned ones and in the second root, so a walk that ends early is likely
  // to miss one.
  file("data/a/1.mp4", 100);
  file("data/z/2.mp4", 200);
  file("velto-preview-images/p.jpg", 300);
  // Sixteen folders of one byte each, one of them removed and made again at any moment.
  const auto churned = [&](int index) {
    return home() / ".screenpipe" / "data" / fmt::format("c{}", index);
  };
  for (int index = 0; index < 16; ++index) file(churned(index) / "x" / "f.mp4", 1);
  std::atomic<bool> done{false};
  std::jthread churn([&] {
    for (int round = 0; !done.load(); ++round) {
      std::error_code ignored;
      std::filesystem::remove_all(churned(round % 16), ignored);
      std::filesystem::create_directories(churned(round % 16) / "x", ignored);
      std::ofstream(churned(round % 16) / "x" / "f.mp4") << "1";
    }
  });
  int short_walks = 0;
  for (int walk = 0; walk < 1000; ++walk) {
    auto total = recording_disk_usage();
    ASSERT_TRUE(total) << total.error();
    // The churned folders add between 0 and 16 bytes depending on the moment, so only a total
    // below 600 proves that a lasting file was missed.
    short_walks += *total < 600u;
  }
  done.store(true);
  EXPECT_EQ(short_walks, 0);
}

}  // namespace
}  // namespace framewell::screenpipe
