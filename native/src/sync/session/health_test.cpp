/*
 * Checks the session files from the text up: encoding and decoding, id forms, timestamps, the
 * settled rule, and then real files under a temporary home. The plain tests need no disk, while
 * those built on SessionFilesTest save and read through home(). Several expectations compare error
 * texts word for word, so rewording a message in health.cpp breaks them.
 */
#include "sync/session/health.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/capture_db.h"
#include "support/odd_files.h"
#include "support/temp_home.h"
#include "sync/session/writers.h"

namespace framewell::sync::session_health {
namespace {

constexpr const char* kSession = "0b9e3c52-3d0e-4e4a-9a43-7b8f4f7a1c11";

// Fills what decode requires and leaves ended_at empty, so the session counts as still open.
StoredSession open_session(std::string id = kSession) {
  StoredSession session;
  session.user_id = "user-1";
  session.process_id = static_cast<std::uint32_t>(::getpid());
  session.manifest.session_id = std::move(id);
  session.manifest.started_at = "2025-03-01T09:30:00+00:00";
  return session;
}

TEST(SessionFileEncoding, RoundTripsWithEveryKeyInOrder) {
  StoredSession session = open_session();
  session.manifest.duration_ms = 30.0;
  session.manifest.capture = CaptureSummary{.samples = 2, .requested_fps = 1.5};
  session.last_counters = {1, 2, 3};
  session.missing_files = {7};
  // The checks on the text pin down the key order and the nulls. The round trip at the end could
  // not do that, because decode finds keys by name.
  const std::string text = encode(session);
  EXPECT_TRUE(text.starts_with(R"({"user_id":"user-1","process_id":)")) << text;
  EXPECT_NE(text.find(R"("duration_ms":30.0,"finalized":false,"expected_video_ids":null)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("last_counters":[1,2,3],"missing_files":[7],"acknowledged":false})"),
            std::string::npos)
      << text;
  auto decoded = decode(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, session);
}

TEST(SessionFileEncoding, DecodeTable) {
  // Holds only the four required keys. The id "s" is no UUID, which decode accepts because only
  // path checks the form.
  const std::string manifest =
      R"("manifest":{"session_id":"s","started_at":"t","finalized":true,"uploads_settled":false})";
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;  // nullptr: readable
  };
  // 4294967296 is one more than a 32-bit unsigned number can hold, so it must fail and not wrap to
  // 0. The empty error_part in two rows asks only for a failure, since an empty string is found in
  // every text.
  const Case cases[] = {
      {"optional keys fall back", R"({"user_id":"u","process_id":1,)" + manifest + "}", nullptr},
      {"unknown keys are skipped", R"({"user_id":"u","process_id":1,"x":[1],)" + manifest + "}",
       nullptr},
      {"manifest without finalized",
       R"({"user_id":"u","process_id":1,"manifest":{"session_id":"s","started_at":"t","uploads_settled":false}})",
       "finalized"},
      {"repeated key", R"({"user_id":"u","user_id":"v","process_id":1,)" + manifest + "}", ""},
      {"process id out of range", R"({"user_id":"u","process_id":4294967296,)" + manifest + "}",
       "u32"},
      {"not an object", "[]", "struct StoredSession"},
      {"manifest of the wrong kind", R"({"user_id":"u","process_id":1,"manifest":3})",
       "struct SessionManifest"},
      {"trailing content", R"({"user_id":"u","process_id":1,)" + manifest + "} x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.text);
    if (c.error_part == nullptr) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      // Both readable rows leave out the three optional keys, so their defaults are checked here.
      EXPECT_EQ(decoded->last_counters, (std::array<std::uint64_t, 3>{0, 0, 0}));
      EXPECT_TRUE(decoded->missing_files.empty());
      EXPECT_FALSE(decoded->acknowledged);
      continue;
    }
    ASSERT_FALSE(decoded.has_value());
    EXPECT_NE(decoded.error().find(c.error_part), std::string::npos) << decoded.error();
  }
}

TEST(SessionIds, StandardFormsOnly) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The last three rows fail for different reasons. One has 35 characters. The one with "../../"
  // has 38, the braced length, but no braces. The one with the underscore has the right 36
  // characters and fails at position 8, where a hyphen must stand.
  const Case cases[] = {
      {"0b9e3c52-3d0e-4e4a-9a43-7b8f4f7a1c11", true},
      {"0B9E3C52-3D0E-4E4A-9A43-7B8F4F7A1C11", true},
      {"0b9e3c523d0e4e4a9a437b8f4f7a1c11", true},
      {"{0b9e3c52-3d0e-4e4a-9a43-7b8f4f7a1c11}", true},
      {"urn:uuid:0b9e3c52-3d0e-4e4a-9a43-7b8f4f7a1c11", true},
      {"abc", false},
      {"0b9e3c52-3d0e-4e4a-9a43-7b8f4f7a1c1", false},
      {"../../0b9e3c52-3d0e-4e4a-9a43-7b8f4f7a", false},
      {"0b9e3c52_3d0e-4e4a-9a43-7b8f4f7a1c11", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_session_id(c.text), c.valid);
  }
}

TEST(SessionTimestamps, OnlyTheFractionDigitsNeeded) {
  using namespace std::chrono;
  // A whole second, so the first expectation has no fraction at all. 120 ms needs three digits and
  // keeps its trailing zero, 5 us needs six and 7 ns nine. The 7 ns line compiles only where
  // system_clock counts in nanoseconds, because the sum is converted implicitly.
  const auto base = sys_days{year{2025} / 3 / 1} + 9h + 30min;
  EXPECT_EQ(session_timestamp(base), "2025-03-01T09:30:00+00:00");
  EXPECT_EQ(session_timestamp(base + 120ms), "2025-03-01T09:30:00.120+00:00");
  EXPECT_EQ(session_timestamp(base + 5us), "2025-03-01T09:30:00.000005+00:00");
  EXPECT_EQ(session_timestamp(base + 7ns), "2025-03-01T09:30:00.000000007+00:00");
}

TEST(UploadSettled, Table) {
  using media_state::UploadStatus;
  auto entry = [](UploadStatus status, std::uint32_t attempts) {
    media_state::RecordingUploadEntry made;
    made.status = status;
    made.attempts = attempts;
    return made;
  };
  // "audio:5" shares its number with an expected video id, so the "no entry" row fails if the
  // lookup ever ignores the prefix. Entries 2 and 3 sit on either side of the limit of three
  // attempts.
  media_state::RecordingUploadEntries entries{
      {"video:1", entry(UploadStatus::Uploaded, 1)},
      {"video:2", entry(UploadStatus::Failed, 2)},
      {"video:3", entry(UploadStatus::Failed, 3)},
      {"video:4", entry(UploadStatus::UploadedPendingConfirmation, 1)},
      {"audio:5", entry(UploadStatus::Uploaded, 1)},
  };
  struct Case {
    const char* name;
    std::optional<std::vector<std::int64_t>> expected;
    std::vector<std::int64_t> missing;
    bool settled;
  };
  // Rows with two ids pair an uploaded chunk with the one in question, so a check that stopped at
  // the first settled id would be caught.
  const Case cases[] = {
      {"no expected list", std::nullopt, {}, true},
      {"empty expected list", std::vector<std::int64_t>{}, {}, true},
      {"uploaded", std::vector<std::int64_t>{1}, {}, true},
      {"failed twice is not final", std::vector<std::int64_t>{1, 2}, {}, false},
      {"failed three times is final", std::vector<std::int64_t>{1, 3}, {}, true},
      {"awaiting confirmation", std::vector<std::int64_t>{4}, {}, false},
      {"no entry", std::vector<std::int64_t>{5}, {}, false},
      {"missing locally needs no entry", std::vector<std::int64_t>{5, 6}, {5, 6}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upload_settled(c.expected, c.missing, entries), c.settled);
  }
}

class SessionFilesTest : public support::TempHomeTest {};

TEST_F(SessionFilesTest, SaveReadAndInvalidIds) {
  auto missing = read(kSession);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(read("abc").error(), "Invalid recording session ID");
  EXPECT_EQ(save(open_session("abc")).error(), "Invalid recording session ID");
  // Neither the reads nor the refused save may create the directory: save has to check the id
  // before it makes anything.
  EXPECT_FALSE(std::filesystem::exists(home() / ".screenpipe" / "recording-sessions"));

  ASSERT_TRUE(save(open_session()).has_value());
  EXPECT_TRUE(std::filesystem::exists(home() / ".screenpipe" / "recording-sessions" /
                                      (std::string(kSession) + ".json")));
  auto back = read(kSession);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, open_session());
}

TEST_F(SessionFilesTest, InventoryMergesWithoutLosingWhatWasKnown) {
  auto db = support::CaptureDb::create(home());
  const auto dir = home() / ".screenpipe" / "data";
  std::filesystem::create_directories(dir);
  // Only present.mp4 is written. Chunk 9 points at a file that does not exist, which is what makes
  // the inventory report it as missing.
  std::ofstream(dir / "present.mp4") << "x";
  db.add_video_chunk(
      {.id = 7, .file_path = (dir / "present.mp4").string(), .session_id = kSession});
  db.add_video_chunk({.id = 9, .file_path = (dir / "gone.mp4").string(), .session_id = kSession});
  for (int i = 0; i < 3; ++i) db.add_ui_event({.session_id = kSession});
  db.close();

  StoredSession session = open_session();
  session.missing_files = {7, 4};  // 7 is back on disk; 4 is no longer listed at all
  session.manifest.expected_video_ids = std::vector<std::int64_t>{4, 9};
  session.manifest.expected_input_count = 12;
  refresh_inventory(session);
  // Chunks 7 and 9 are listed and only 9 is missing: 7 is dropped, 4 stays because the inventory
  // says nothing of it, and 9 is appended.
  EXPECT_EQ(session.missing_files, (std::vector<std::int64_t>{4, 9}));
  // 4 and 9 were known and 7 and 9 are listed, and the shared 9 appears once.
  EXPECT_EQ(session.manifest.expected_video_ids, (std::vector<std::int64_t>{4, 7, 9}));
  EXPECT_EQ(session.manifest.expected_input_count, 12U);  // 3 counted, never lowered
  EXPECT_EQ(session.manifest.expected_gap_count, 0U);     // null and a new 0 give 0
}

TEST_F(SessionFilesTest, UnreadableInventoryLeavesTheSessionAlone) {
  StoredSession session = open_session();  // no capture database at all
  // Comparing with a full copy catches a change to any field, not only to those the merge normally
  // writes.
  const StoredSession before = session;
  refresh_inventory(session);
  EXPECT_EQ(session, before);
}

TEST_F(SessionFilesTest, RecoveryErrorCountsUnreadableAndLoneCorruptFiles) {
  auto none = recovery_error();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(save(open_session()).has_value());
  const auto dir = home() / ".screenpipe" / "recording-sessions";
  std::ofstream(dir / "not-a-uuid.json") << "garbage";              // not a session id: not counted
  std::ofstream(dir / (std::string(kSession) + ".corrupt")) << "";  // has a json twin
  auto ids = manifest_ids();
  ASSERT_TRUE(ids.has_value());
  // Two files carry this id and one has an unusable name, yet the set holds exactly one entry. The
  // empty .corrupt file does no harm here, because read opens the readable .json.
  EXPECT_EQ(*ids, (std::set<std::string>{kSession}));
  EXPECT_FALSE(recovery_error()->has_value());

  const std::string lone = "1c9e3c52-3d0e-4e4a-9a43-7b8f4f7a1c11";
  // With no .json beside it, this id is still listed, and reading it fails for want of that file.
  // The empty content plays no part, since a .corrupt file is never opened.
  std::ofstream(dir / (lone + ".corrupt")) << "";
  EXPECT_EQ(recovery_error()->value_or(""), UNREADABLE_SESSION_MESSAGE);
}

// The sync status reads every session file under FILE_LOCK, and a shift's start and the
// exit wait for that lock: a FIFO in a session file's place held them all for good, and a
// link to /dev/zero grew memory without end. Each is an unreadable session file.
TEST_F(SessionFilesTest, OddSessionFilesAreUnreadableAndHoldNothing) {
  const auto dir = home() / ".screenpipe" / "recording-sessions";
  const auto file = dir / (std::string(kSession) + ".json");
  for (const auto& kind : support::odd_files()) {
    SCOPED_TRACE(kind.name);
    // Clears what the previous kind left behind, so each one is made at a free path.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    kind.make(file);
    support::FifoWatch watch({file});

    auto stored = read(kSession);
    ASSERT_FALSE(stored.has_value());
    EXPECT_TRUE(stored.error().starts_with("Failed to read " + file.string() + ": "))
        << stored.error();
    EXPECT_EQ(recovery_error()->value_or(""), UNREADABLE_SESSION_MESSAGE);
    // The unreadable record is listed, not dropped: its input events must stay while its end is
    // unknown.
    EXPECT_EQ(sessions_awaiting_input_inventory().value_or(std::vector<std::string>{}),
              std::vector<std::string>{kSession});
    // The writers must fail on such a file as well, not replace it with a fresh record.
    EXPECT_FALSE(observe(kSession, CaptureSample{}).has_value());
    EXPECT_FALSE(end(kSession, 1000.0, true).has_value());
    EXPECT_EQ(watch.releases(), 0) << "a session file was opened as a FIFO";
    // The temporary Guard is released at the end of the statement, so the next kind starts with a
    // free lock. A lock broken by an exception in one of the calls above would fail here.
    EXPECT_TRUE(FILE_LOCK.lock().has_value()) << "the lock was not given back";
    // symlink_status looks at the link itself and does not follow it, so a link counts as present
    // whatever it points to. None of the calls may have removed the file.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file)));
  }
}

TEST(SessionFileLock, AHolderThatThrowsBreaksIt) {
  // A lock of its own, because a broken one stays broken: using FILE_LOCK here would make later
  // tests in the same process fail.
  FileLock lock;
  // The Guard lives only until the end of this statement. Kept in a variable, it would still hold
  // the mutex when the next lock() is called.
  ASSERT_TRUE(lock.lock().has_value());  // taken and given back
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.has_value());
    // Unwinding destroys `guard` with one exception in flight against none at entry, and that
    // difference marks the lock as broken.
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  // The mutex itself was released during unwinding, so this call returns with an error instead of
  // blocking.
  auto again = lock.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace framewell::sync::session_health
