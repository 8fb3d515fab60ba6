/*
 * Pins how the media upload state is written, read, migrated and counted. The file tests put bytes
 * at the state's path under a temporary home, load them and look at what a save or reset leaves
 * there, because what the reader carried along unread shows up again in the written bytes. The
 * in-memory tests drive entries through begin, defer, fail, upload and delete and check status,
 * attempts and totals. Tables of cases that share the folder clear it before each round, so one
 * case's leftovers cannot pass for another's. Tests that take away folder permissions or HOME put
 * them back for whatever runs next.
 */
#include "sync/media/upload_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <limits>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/ids.h"
#include "support/permission_checks.h"
#include "support/temp_home.h"
#include "sync/media/preview_folder.h"

namespace framewell::sync::media_state {
namespace {

using types::RecordingChunkKind;

constexpr auto kVideo = RecordingChunkKind::Video;

// The fixed size, hash and times turn up as literals in the expected texts and totals, such as the
// 100 bytes that take a retired total from 3000 to 3100. Changing a value here means changing
// those.
LocalRecordingChunk chunk(std::int64_t id) {
  LocalRecordingChunk made;
  made.id = id;
  made.kind = kVideo;
  made.file_path = "/x.mp4";
  made.size_bytes = 100;
  made.sha256 = "ab";
  made.time_start = 1.5;
  made.time_end = 2.5;
  return made;
}

// Ties each test to the state file below the temporary home. The path is spelled out here instead
// of taken from state_path(), so a changed file name or folder fails these tests rather than
// moving along with the code.
class UploadStateFile : public support::TempHomeTest {
 protected:
  std::filesystem::path file() const {
    return home() / ".screenpipe" / "velto-recording-upload-state.json";
  }
  // Creates the folder first, since tests remove it whole between cases. The stream is a temporary
  // that closes at the end of the statement, so the bytes are on disk before the next load; no
  // newline is added, which byte comparisons rely on.
  void write(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  // The result is dereferenced unchecked, so the file must be there: call it after a write, or
  // after a save or reset that was asserted to succeed.
  std::string read() const { return *fs::read_file(file()); }
};

// With no file yet, load gives an empty state at schema version 4 rather than an error. The text
// is compared whole, so a changed indent, key order or a final newline fails here.
TEST_F(UploadStateFile, EmptyStateIsWrittenInTheFixedLayoutWithoutFinalNewline) {
  const auto loaded = RecordingUploadState::load().value();
  EXPECT_EQ(loaded.schema_version, 4U);
  ASSERT_TRUE(loaded.save());
  EXPECT_EQ(read(), "{\n  \"schema_version\": 4,\n  \"uploads\": {},\n  \"image_uploads\": {}\n}");
}

// Pins the full entry layout: unset optionals appear as null instead of being left out, and
// numbers that were not set appear as 0.
TEST_F(UploadStateFile, EntriesAreWrittenWithEveryKeyInOrderAndNulls) {
  RecordingUploadState state;
  // Beginning the upload is what makes the expected text say "uploading" with one attempt, while
  // the image entry, put in by hand, keeps the defaults "pending" and 0.
  state.begin_upload(chunk(42));
  ImageUploadEntry image;
  image.local_frame_id = 1234;
  image.timestamp = "t";
  // The map key comes from image_key and must spell "image:1234:snapshot", the frame id and source
  // type that the entry itself repeats.
  state.image_uploads[image_key(1234, FrameImageSourceType::Snapshot)] = image;
  ASSERT_TRUE(state.save());
  EXPECT_EQ(read(), R"({
  "schema_version": 4,
  "uploads": {
    "video:42": {
      "kind": "video",
      "local_chunk_id": 42,
      "status": "uploading",
      "local_file_deleted": false,
      "object_key": null,
      "size_bytes": 100,
      "sha256": "ab",
      "time_start": 1.5,
      "time_end": 2.5,
      "duration": null,
      "fps": null,
      "device_name": null,
      "content_type": null,
      "attempts": 1,
      "last_error": null,
      "completed_at": null
    }
  },
  "image_uploads": {
    "image:1234:snapshot": {
      "local_frame_id": 1234,
      "source_type": "snapshot",
      "status": "pending",
      "local_file_deleted": false,
      "object_key": null,
      "size_bytes": 0,
      "sha256": null,
      "source_path": null,
      "timestamp": "t",
      "device_name": null,
      "frame_name": null,
      "content_type": null,
      "attempts": 0,
      "last_error": null,
      "completed_at": null
    }
  }
})");
  // The nulls written above must read back as unset optionals, or the entries would no longer
  // compare equal.
  EXPECT_EQ(RecordingUploadState::load().value().uploads, state.uploads);
  EXPECT_EQ(RecordingUploadState::load().value().image_uploads, state.image_uploads);
}

// Declared ahead of its definition further down, because the tests in between need it.
RecordingUploadState with_chunks(std::initializer_list<std::int64_t> ids);

// The inside of an entry without its braces, and with the optional keys left out, so that a case
// can put it under any key it likes.
constexpr const char* kVideoEntry =
    R"("kind": "video", "local_chunk_id": 1, "status": "pending", "size_bytes": 5, "attempts": 0)";

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) {
  return repeated("[", levels) + repeated("]", levels);
}

// Takes the map by value, so the caller's entries keep their unknown members and only the copy is
// stripped for comparison.
RecordingUploadEntries without_unknown_members(RecordingUploadEntries entries) {
  for (auto& [key, entry] : entries) entry.unknown_members.clear();
  return entries;
}

// A file of ours that this version cannot wholly read is never written over. An entry it
// cannot read is kept as the file holds it, and the others are read; a file that does not
// parse at all is kept aside intact and the state starts afresh; a value outside the
// entries this version does not know holds the file. What a newer version added (a member,
// a key of an entry) is read around and kept. The next save shows what is left: the very
// bytes of the file.
TEST_F(UploadStateFile, AFileThisVersionCannotWhollyReadIsNeverWrittenOver) {
  // The base text has one uploaded entry, video:1. Each variant below is cut from or added to what
  // serialize() gives, so that a save in the same layout can be compared byte for byte.
  const std::string good = with_chunks({1}).serialize();
  // Complete and laid out as the writer would do it. The status "verified" is the one thing in it
  // that this version cannot read.
  const std::string unknown_entry = R"({
      "kind": "video",
      "local_chunk_id": 2,
      "status": "verified",
      "local_file_deleted": false,
      "object_key": "recordings/2",
      "size_bytes": 5,
      "sha256": null,
      "time_start": null,
      "time_end": null,
      "duration": null,
      "fps": null,
      "device_name": null,
      "content_type": null,
      "attempts": 0,
      "last_error": null,
      "completed_at": null
    })";
  const auto with_entry = [&](std::string_view key, const std::string& entry) {
    std::string text = good;
    // The closing brace of the uploads map, found by the member that follows it. Inserting there
    // puts the new entry behind video:1, with the comma that separates the two.
    const std::string end = "\n  },\n  \"image_uploads\"";
    text.insert(text.find(end), fmt::format(",\n    \"{}\": {}", key, entry));
    return text;
  };
  const auto with_second = [&](const std::string& entry) { return with_entry("video:2", entry); };
  // Cuts out the object of video:1 from its opening brace up to the line break before the map's
  // closing brace, so its own closing brace is included. The same object can then be added a
  // second time under the same key.
  const std::size_t first_entry = good.find("{\n      \"kind\"");
  const std::string entry_of_good = good.substr(first_entry, good.find("\n  },") - first_entry);
  // The unknown entry made readable, then one of its values replaced.
  const auto readable_with = [&](std::string_view old_value, std::string_view new_value) {
    // Works on a copy. The status is mended first, so whatever old_value is replaced by is the one
    // reason left for the entry to be refused; old_value must occur in the entry, as the result of
    // find is used unchecked.
    std::string entry = unknown_entry;
    entry.replace(entry.find("\"verified\""), 10, "\"failed\"");
    entry.replace(entry.find(old_value), old_value.size(), new_value);
    return entry;
  };
  // Inside an entry, the top-level object is at level 1, the map at 2, the entry at 3.
  const auto with_extra = [&](const std::string& value) {
    // The extra key goes last in the entry. With three containers around it, nested(124) reaches
    // level 3 + 124 = 127, which is still read, and nested(125) reaches 128, which is not.
    return with_second(readable_with("\"completed_at\": null",
                                     "\"completed_at\": null,\n      "
                                     "\"extra\": " +
                                         value));
  };
  const auto with_member = [&](const std::string& member) {
    // Drops the final line break and brace, adds the member as the last one at the top level and
    // closes the object again. One container surrounds the value here, so nested(126) reaches
    // level 127 and is read, and nested(127) reaches 128.
    return good.substr(0, good.size() - 2) + ",\n  " + member + "\n}";
  };
  // A wide object with keys k0 to k39999, all different: the check for a key named twice has to
  // cope with its width and find nothing.
  std::string many_keys = "{";
  for (int i = 0; i < 40'000; ++i) many_keys += fmt::format("{}\"k{}\": {}", i ? ", " : "", i, i);
  many_keys += "}";
  // The first line break followed by a brace at four spaces is the end of video:1, so the unknown
  // key lands behind its known ones, where a save puts it back.
  std::string verified = good;
  verified.insert(verified.find("\n    }"), ",\n      \"verified_at\": \"2026-01-02T03:04:05Z\"");
  // Keys a newer version wrote beside the retired totals, even beside totals of zero (which
  // this version alone would not write).
  const std::string retired_with_unknown = good.substr(0, good.size() - 2) + R"(,
  "retired_uploads": {
    "synced": 3,
    "uploaded_bytes": 30,
    "verified": {"by": [18446744073709551616, 1E1]},
    "note": "x"
  },
  "retired_image_uploads": {
    "synced": 0,
    "uploaded_bytes": 0,
    "since": "2026-01-02"
  }
})";
  // Read: the state equals the base one and saves to the same bytes. BothRead: the second entry is
  // understood too. EntryKept: the second entry is carried along as text. KeptAside: the file is
  // moved away and the state starts empty. Held: the load fails and the file stays where it is.
  enum class Outcome { Read, BothRead, EntryKept, KeptAside, Held };
  const struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
  } cases[] = {
      {"valid", good, Outcome::Read},
      {"one unknown status", with_second(unknown_entry), Outcome::EntryKept},
      {"one attempts of -1", with_second(readable_with("\"attempts\": 0", "\"attempts\": -1")),
       Outcome::EntryKept},
      {"an entry that is no object", with_second("\"x\""), Outcome::EntryKept},
      {"a number out of range", with_second(readable_with("\"fps\": null", "\"fps\": 1e400")),
       Outcome::EntryKept},
      {"2^64 and 1E1, kept as written",
       with_second(std::regex_replace(
           readable_with("\"size_bytes\": 5", "\"size_bytes\": 18446744073709551616"),
           std::regex("\"fps\": null"), "\"fps\": 1E1")),
       Outcome::EntryKept},
      {"a key twice in an entry",
       with_second(readable_with("\"attempts\": 0", "\"attempts\": 0,\n      \"attempts\": 1")),
       Outcome::EntryKept},
      {"an entry 100,000 deep", with_extra(nested(100'000)), Outcome::EntryKept},
      {"a value in an entry at the deepest level read", with_extra(nested(124)), Outcome::BothRead},
      {"a value in an entry one level deeper", with_extra(nested(125)), Outcome::EntryKept},
      {"an unknown key beside a known status", verified, Outcome::Read},
      {"unknown keys beside the retired totals", retired_with_unknown, Outcome::Read},
      {"an unknown member", with_member(R"("future": {"n": [18446744073709551616, 1E1, -0.5e-7]})"),
       Outcome::Read},
      {"an unknown member of 40,000 keys", with_member("\"future\": " + many_keys), Outcome::Read},
      {"an unknown member at the deepest level read", with_member("\"future\": " + nested(126)),
       Outcome::Read},
      {"an unknown member one level deeper", with_member("\"future\": " + nested(127)),
       Outcome::KeptAside},
      {"an unknown member 100,000 deep", with_member("\"future\": " + nested(100'000)),
       Outcome::KeptAside},
      {"cut short", good.substr(0, good.size() / 2), Outcome::KeptAside},
      {"not utf-8", "{\"uploads\": {}, \"x\": \"\xff\"}", Outcome::KeptAside},
      {"trailing bytes", good + " x", Outcome::KeptAside},
      {"retired total out of range",
       R"({"uploads": {}, "retired_uploads": {"synced": -1, "uploaded_bytes": 0}})", Outcome::Held},
      {"a member named twice", R"({"uploads": {}, "uploads": {}})", Outcome::Held},
      {"an entry key named twice", with_entry("video:1", entry_of_good), Outcome::Held},
      {"an entry key named twice, once escaped",
       R"({"uploads": {"video:1": {)" + std::string(kVideoEntry) + R"(}, "video:\u0031": {)" +
           kVideoEntry + "}}}",
       Outcome::Held},
      {"a key twice outside the entries", with_member(R"("future": {"a": 1, "a": 2})"),
       Outcome::Held},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes copies kept aside by an earlier case, which would upset the counts of kept
    // files below.
    std::filesystem::remove_all(home() / ".screenpipe");
    write(c.text);
    auto loaded = RecordingUploadState::load();
    // A held file must give an error that names its path, so a user can find it, and must still
    // have its bytes. There is no state to save, so the case ends here.
    if (c.outcome == Outcome::Held) {
      ASSERT_FALSE(loaded);
      EXPECT_NE(loaded.error().find(file().string()), std::string::npos) << loaded.error();
      EXPECT_EQ(read(), c.text);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error();
    // Saving straight after the load is the real test: anything the load dropped without a word
    // would be missing from the file now.
    ASSERT_TRUE(loaded->save());
    if (c.outcome == Outcome::KeptAside) {
      EXPECT_TRUE(loaded->uploads.empty());
      // Exactly one copy with the original bytes must exist, although the save has just written a
      // new file at the old path.
      const auto kept = fs::kept_aside(file());
      ASSERT_EQ(kept.size(), 1U);
      EXPECT_EQ(*fs::read_file(kept[0]), c.text);
      continue;
    }
    EXPECT_TRUE(fs::kept_aside(file()).empty());
    // video:1 was uploaded in the base text, so it must not be offered again whatever stands
    // beside it.
    EXPECT_FALSE(loaded->should_upload(chunk(1)));
    if (c.outcome == Outcome::BothRead) {
      EXPECT_TRUE(loaded->kept_uploads.empty());
      ASSERT_EQ(loaded->uploads.size(), 2U);
      // Unknown keys are held as written, quotes included, which is why the expected name below
      // carries its own quotes.
      const auto& unknown = loaded->uploads.at("video:2").unknown_members;
      ASSERT_EQ(unknown.size(), 1U);
      EXPECT_EQ(unknown[0].first, "\"extra\"");
      // Compares the parsed entries rather than the bytes: after the save the second entry must
      // still carry its deeply nested value.
      EXPECT_EQ(RecordingUploadState::parse(read())->uploads, loaded->uploads);
      continue;
    }
    // The unknown members are stripped because one case adds a key to video:1 itself, which the
    // base text does not have.
    EXPECT_EQ(without_unknown_members(loaded->uploads), RecordingUploadState::parse(good)->uploads);
    if (c.outcome == Outcome::Read) {
      EXPECT_TRUE(loaded->kept_uploads.empty());
      EXPECT_EQ(read(), c.text);
      continue;
    }
    // Not sent again on a guess, not counted, and written back as it came.
    EXPECT_FALSE(loaded->should_upload(chunk(2)));
    // Retry is refused even with a limit of 3 and no attempt on record: the entry's real status is
    // unknown, so its absence from uploads must not look like a new chunk.
    EXPECT_FALSE(loaded->can_retry(kVideo, 2, 3));
    // An entry that was kept as text adds neither to the uploaded nor to the pending numbers.
    EXPECT_EQ(loaded->aggregate(), RecordingUploadState::parse(good)->aggregate());
    EXPECT_EQ(loaded->kept_uploads.size(), 1U);
    EXPECT_EQ(read(), c.text);
  }
}

// The file cannot be moved aside: the load fails and the file stays.
TEST_F(UploadStateFile, AFileThatDoesNotParseAndCannotBeKeptAsideHoldsTheLoad) {
  write("{\"uploads\": ");
  // Without write permission on the folder the file can still be read but not renamed, so the load
  // sees the broken text and then fails to move it.
  std::filesystem::permissions(file().parent_path(), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
  // The guard lives as long as the lambda, so it covers the load alone and has ended before the
  // permissions are restored.
  const auto loaded = [] {
    const support::PermissionChecksApply as_any_user;
    return RecordingUploadState::load();
  }();
  // Restored before the assertion, which would leave the test early and with it a folder that
  // nothing can be removed from.
  std::filesystem::permissions(file().parent_path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("could not be kept aside"), std::string::npos) << loaded.error();
  EXPECT_EQ(read(), "{\"uploads\": ");
}

// Loads a text of another layout than the writer's: a byte-order mark in front, no schema version,
// optional keys left out, and unknown keys both in an entry and at the top.
TEST_F(UploadStateFile, ToleratedShapes) {
  // Optional fields may be left out; a missing version reads as 0; keys this version does
  // not know stay, in any layout, with the entry or at the top.
  write(
      "\xEF\xBB\xBF"
      R"({"uploads": {"video:1": {"kind": "video", "local_chunk_id": 1,
             "status": "failed", "size_bytes": 9, "attempts": 2, "extra": [1, {"a": 1}]}},
             "other": 1})");
  const auto loaded = RecordingUploadState::load().value();
  // A missing version reads as 0 and not as the current 4, so a later migration still treats the
  // file as an old one.
  EXPECT_EQ(loaded.schema_version, 0U);
  ASSERT_EQ(loaded.uploads.size(), 1U);
  EXPECT_EQ(loaded.uploads.at("video:1").status, UploadStatus::Failed);
  EXPECT_EQ(loaded.uploads.at("video:1").size_bytes, 9U);
  ASSERT_TRUE(loaded.save());
  const std::string saved = read();
  // The entry is written anew in the fixed layout with the unknown key last, but its value keeps
  // the spacing it came with.
  EXPECT_NE(saved.find(R"(,
      "extra": [1, {"a": 1}]
    })"),
            std::string::npos)
      << saved;
  EXPECT_TRUE(saved.ends_with(",\n  \"other\": 1\n}")) << saved;
  EXPECT_EQ(RecordingUploadState::parse(saved)->uploads, loaded.uploads);
}

// The reader takes exactly the texts a JSON parser takes: whatever the scanner lets through
// is written back as it came, so it must never let through what is not JSON, nor refuse
// what is. Each value stands as an unknown member, where it is kept as text.
TEST(UploadStateText, TheReaderTakesExactlyWhatJsonAllows) {
  // The list says nothing of which values are valid; the JSON library decides that in the loop. It
  // covers numbers, words, escapes, surrogate pairs, raw UTF-8 and brackets, with right and wrong
  // forms side by side, such as "1E-7" and "1e+".
  const char* values[] = {
      "0",
      "-0",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "1e+",
      "1E-7",
      "-12.5e+3",
      "+1",
      "0x10",
      "true",
      "tru",
      "nul",
      "nulls",
      "\"\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u00e9\\n\\/\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\t\"",
      "\"\xc3\xa9\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"",
      "[]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{1:2}",
      "[1]]",
      "[[1]",
      "{\"a\":[{\"b\":null}]}",
      "\"\x7f\"",
      "'a'",
      "[1]x",
  };
  for (const char* value : values) {
    // A value can also break the text around it: "[1]]" closes the array and then leaves a bracket
    // where a comma or brace belongs.
    const std::string text = std::string("{\"future\": ") + value + "}";
    SCOPED_TRACE(text);
    // The library's verdict is the expected result, so a new value can be added above without
    // stating whether it is JSON.
    const bool json = nlohmann::json::accept(text);
    const auto parsed = RecordingUploadState::parse(text);
    EXPECT_EQ(parsed.has_value(), json) << (parsed ? "" : parsed.error().reason);
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind, UnreadableStateText::Kind::DoesNotParse);
      continue;
    }
    ASSERT_EQ(parsed->unknown_members.size(), 1U);
    // Compared as text, so "-0" must not come back as "0", nor an escape as the character it
    // stands for.
    EXPECT_EQ(parsed->unknown_members[0].second, value);
  }
  // Whole texts, for faults that cannot be placed inside one member: nothing at all, two
  // documents, a byte-order mark cut short. An entry without a value is a fault of syntax, so it
  // fails the whole text and is not kept as an unreadable entry.
  for (const char* text : {"", " ", "{", "{} {}", "{\"uploads\": {\"video:1\": }}", "\xEF\xBB"}) {
    SCOPED_TRACE(text);
    const auto parsed = RecordingUploadState::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, UnreadableStateText::Kind::DoesNotParse);
  }
}

// Something in the file's place that cannot be read is an error, never the empty state a
// caller would then save over the history the file holds.
TEST_F(UploadStateFile, AFileThatIsThereButCannotBeReadFailsTheLoad) {
  const auto elsewhere = home() / "elsewhere.json";
  // Opening a FIFO to read would wait for a writer, so a load that did not look at the kind of
  // file first could hang here. The link is refused although it points to a valid state.
  const struct Case {
    const char* name;
    std::function<void()> make;
    const char* cause;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "is a FIFO"},
      {"folder", [&] { std::filesystem::create_directory(file()); }, "is a folder"},
      {"link to a valid state",
       [&] {
         std::ofstream(elsewhere) << with_chunks({1}).serialize();
         std::filesystem::create_symlink(elsewhere, file());
       },
       "is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case leaves something other than a plain file at the path, and the next one could not
    // be created over it.
    std::filesystem::remove_all(home() / ".screenpipe");
    std::filesystem::create_directories(file().parent_path());
    c.make();
    const auto loaded = RecordingUploadState::load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              fmt::format("Failed to read media upload state {}: {}", file().string(), c.cause));
  }
}

// The history a year of recording leaves can be larger than the cap of state files of
// fixed size; it is read whole. White space, which JSON allows anywhere, takes the file
// over the cap.
TEST_F(UploadStateFile, AStateLargerThanTheCapOfSmallStateFilesLoadsWhole) {
  const RecordingUploadState state = with_chunks({1, 2, 3});
  ASSERT_TRUE(state.save());
  // Adds as many spaces as the cap allows bytes, so together with the JSON in front of them the
  // file is certain to exceed it.
  std::ofstream(file(), std::ios::app) << std::string(fs::STATE_FILE_MAX_BYTES, ' ');
  // Shows that the size really matters: the reader for small state files must refuse this very
  // file, or the load below would prove nothing.
  ASSERT_FALSE(fs::read_state_file(file())) << "the cap must be in force";
  const auto loaded = RecordingUploadState::load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->uploads, state.uploads);
  EXPECT_FALSE(loaded->should_upload(chunk(1)));
}

// What dropped entries counted stays in the file, which otherwise keeps its layout.
TEST_F(UploadStateFile, RetiredTotalsAreWrittenOnlyWhenThereAreAny) {
  // The first number counts entries and the second their bytes, as the text below shows. Both
  // lists of entries stay empty, so the totals alone cause the two extra members.
  RecordingUploadState state;
  state.retired_uploads = {3, 3'000};
  state.retired_image_uploads = {1, 7};
  ASSERT_TRUE(state.save());
  EXPECT_EQ(read(), R"({
  "schema_version": 4,
  "uploads": {},
  "image_uploads": {},
  "retired_uploads": {
    "synced": 3,
    "uploaded_bytes": 3000
  },
  "retired_image_uploads": {
    "synced": 1,
    "uploaded_bytes": 7
  }
})");
  const auto loaded = RecordingUploadState::load().value();
  EXPECT_EQ(loaded.retired_uploads, state.retired_uploads);
  EXPECT_EQ(loaded.retired_image_uploads, state.retired_image_uploads);

  // What a newer version wrote beside the totals stays with them as they grow.
  RecordingUploadState newer = loaded;
  // Key and value are given as raw text, with the key's quotes. "[1E1]" must come back in that
  // spelling and not as a number written anew.
  newer.retired_uploads.unknown_members = {{"\"verified\"", "[1E1]"}};
  ASSERT_TRUE(newer.save());
  RecordingUploadState grown = RecordingUploadState::load().value();
  EXPECT_EQ(grown.retired_uploads.unknown_members, newer.retired_uploads.unknown_members);
  // Replaces the entries but keeps the loaded totals. The new entry has 100 bytes; once marked as
  // deleted it retires, and the totals go from 3 and 3000 to 4 and 3100 while the unknown key
  // stays behind them.
  grown.uploads = with_chunks({9}).uploads;
  grown.compact_deleted_recording_entries({"video:9"});
  EXPECT_EQ(grown.retire_deleted_uploads({}), 1U);
  ASSERT_TRUE(grown.save());
  EXPECT_NE(read().find(R"("retired_uploads": {
    "synced": 4,
    "uploaded_bytes": 3100,
    "verified": [1E1]
  },)"),
            std::string::npos)
      << read();

  // Totals this version cannot read hold the file rather than count from zero again.
  for (const char* text : {R"({"retired_uploads": {"synced": 1}})",
                           R"({"retired_uploads": {"synced": -1, "uploaded_bytes": 0}})",
                           R"({"retired_image_uploads": 5})"}) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_FALSE(RecordingUploadState::load());
    EXPECT_EQ(read(), text);
  }
}

// Begins each upload before marking it uploaded, because it is the chunk passed to begin_upload
// that brings the size, hash and times; mark_uploaded gets nothing but the id and object key.
RecordingUploadState with_chunks(std::initializer_list<std::int64_t> ids) {
  RecordingUploadState state;
  for (std::int64_t id : ids) {
    state.begin_upload(chunk(id));
    state.mark_uploaded(kVideo, id, "recordings/" + std::to_string(id));
  }
  return state;
}

// A load that skips the parse of a file it has seen must give exactly what a parse of the
// bytes on disk gives, whoever wrote them and whatever they hold.
TEST_F(UploadStateFile, ALoadAlwaysReadsAsAParseOfTheFileOnDisk) {
  // Loads first and reads the file afterwards. A load may move a broken file aside, after which
  // there is no text and the expected result is a fresh state.
  const auto expect_load_reads_the_file = [&] {
    const auto loaded = RecordingUploadState::load().value();
    const auto text = fs::read_file(file());
    const RecordingUploadState parsed =
        text ? RecordingUploadState::parse(*text).value_or(RecordingUploadState{})
             : RecordingUploadState{};
    // If text that does not parse is still in place after the load, there is no parsed state to
    // compare with.
    if (text && !RecordingUploadState::parse(*text)) return loaded;
    EXPECT_EQ(loaded.schema_version, parsed.schema_version);
    EXPECT_EQ(loaded.uploads, parsed.uploads);
    EXPECT_EQ(loaded.image_uploads, parsed.image_uploads);
    return loaded;
  };
  // The steps run in order on one file and are not independent: each starts from what the last one
  // left, so a load that trusted what it remembered would give the result of the step before.
  const struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"saved by us",
       [] {
         ASSERT_TRUE(with_chunks({1, 2}).save());
       }},
      {"loaded again unchanged", [] {}},
      {"rewritten by another writer",
       [&] {
         // Same entries as before but with video 2 failed, and written past save(), so nothing in
         // the process is told of the change.
         RecordingUploadState other = with_chunks({1, 2});
         other.mark_failed(kVideo, 2, "elsewhere");
         write(other.serialize());
       }},
      {"a time that is not finite, written as null",
       [] {
         // The file holds null where the state in memory holds infinity. A load that handed back
         // the saved state instead of reading the text would differ here.
         RecordingUploadState state = with_chunks({3});
         state.uploads.at("video:3").time_start = std::numeric_limits<double>::infinity();
         ASSERT_TRUE(state.save());
       }},
      {"unreadable", [&] { write("{\"uploads\": "); }},
      {"gone", [&] { std::filesystem::remove(file()); }},
      {"saved again", [] { ASSERT_TRUE(with_chunks({4}).save()); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    expect_load_reads_the_file();
  }
}

// One video entry awaiting confirmation and two failed images that are alike except for frame id
// and source type, so a migration that treats the images differently can only go by those.
RecordingUploadState with_entries(std::uint32_t version) {
  RecordingUploadState state;
  state.schema_version = version;
  RecordingUploadEntry confirming;
  confirming.kind = kVideo;
  confirming.local_chunk_id = 1;
  confirming.status = UploadStatus::UploadedPendingConfirmation;
  confirming.attempts = 2;
  confirming.object_key = "k";
  confirming.last_error = "e";
  confirming.completed_at = "c";
  state.uploads["video:1"] = confirming;
  ImageUploadEntry snapshot;
  snapshot.local_frame_id = 5;
  snapshot.status = UploadStatus::Failed;
  snapshot.attempts = 3;
  snapshot.last_error = "gone";
  snapshot.sha256 = "s";
  snapshot.timestamp = "t";
  state.image_uploads["image:5:snapshot"] = snapshot;
  ImageUploadEntry preview = snapshot;
  preview.local_frame_id = 6;
  preview.source_type = FrameImageSourceType::Preview;
  state.image_uploads["image:6:preview"] = preview;
  return state;
}

TEST(UploadStateMigration, Versions) {
  struct Case {
    std::uint32_t version;
    bool plain_changed;  // without the confirming entry
    bool snapshot_requeued;
    std::uint32_t version_after;
  };
  // Version 0 moves to 4 and queues the failed snapshot again. Version 3 changes just its number.
  // Version 4 has nothing to do, and 7, which is newer than this code, keeps its number.
  const Case cases[] = {
      {0, true, true, 4}, {3, true, false, 4}, {4, false, false, 4}, {7, false, false, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    RecordingUploadState state = with_entries(c.version);
    // The copy without recordings shows whether the version alone causes a change. In the full
    // state the confirming entry causes one as well, even at version 4.
    RecordingUploadState plain = state;
    plain.uploads.clear();
    EXPECT_EQ(plain.migrate_to_current_schema(), c.plain_changed);
    EXPECT_EQ(plain.schema_version, c.version_after);

    // True up to version 4 because the confirming entry goes back to pending there; a newer file
    // is left wholly as it is.
    EXPECT_EQ(state.migrate_to_current_schema(), c.version <= 4);
    const auto& snapshot = state.image_uploads.at("image:5:snapshot");
    EXPECT_EQ(snapshot.status == UploadStatus::Pending, c.snapshot_requeued);
    if (c.snapshot_requeued) {
      EXPECT_EQ(snapshot.attempts, 0U);
      EXPECT_FALSE(snapshot.last_error || snapshot.sha256);
    }
    // The failed preview is the counterpart of the snapshot: it stays failed in all the versions
    // tested, so requeuing must look at the source type.
    EXPECT_EQ(state.image_uploads.at("image:6:preview").status, UploadStatus::Failed);
    const auto& video = state.uploads.at("video:1");
    if (c.version <= 4) {
      EXPECT_EQ(video.status, UploadStatus::Pending);
      EXPECT_EQ(video.attempts, 0U);
      // With the attempt count the old object key, error and completion time go too, or the
      // pending entry would still claim an upload.
      EXPECT_FALSE(video.object_key || video.last_error || video.completed_at);
    } else {
      EXPECT_EQ(video.status, UploadStatus::UploadedPendingConfirmation);
    }
  }
}

// Each case starts from an empty state and ends with the status and attempts of video:1. Beginning
// counts an attempt, deferring gives it back, and failing counts one only if none was begun.
TEST(UploadStateAttempts, Arithmetic) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::function<void(RecordingUploadState&)> steps;
    UploadStatus status;
    std::uint32_t attempts;
  };
  const Case cases[] = {
      {"begin on a new chunk", [](auto& s) { s.begin_upload(chunk(1)); }, UploadStatus::Uploading,
       1},
      {"begin then defer",
       [](auto& s) {
         // Goes from 0 to 1 and back to 0, so an upload put off for later uses up none of the
         // retries.
         s.begin_upload(chunk(1));
         s.defer_upload(kVideo, 1, "later");
       },
       UploadStatus::Pending, 0},
      {"begin then fail",
       [](auto& s) {
         // The attempt was counted when it began, so failing leaves it at 1 instead of making it
         // 2.
         s.begin_upload(chunk(1));
         s.mark_failed(kVideo, 1, "bad");
       },
       UploadStatus::Failed, 1},
      {"defer a pending entry at 0",
       [](auto& s) {
         // Nothing was begun, so there is no attempt to give back; taking one from 0 would wrap to
         // the largest 32-bit number.
         s.ensure_entry(chunk(1));
         s.defer_upload(kVideo, 1, "later");
       },
       UploadStatus::Pending, 0},
      {"fail without a begun attempt", [](auto& s) { s.mark_failed(kVideo, 1, "bad"); },
       UploadStatus::Failed, 1},
      {"interrupted attempt is not counted twice",
       [](auto& s) {
         // The entry is still uploading when it is begun again, as after a stop in the middle. The
         // open attempt is taken up, and 3 stays 3.
         s.begin_upload(chunk(1));
         s.uploads["video:1"].attempts = 3;
         s.begin_upload(chunk(1));
       },
       UploadStatus::Uploading, 3},
      {"fail at the maximum stays there",
       [](auto& s) {
         // The first call creates the entry, so that its count can be set. The second would count
         // one more and wrap to 0, which would make a chunk that kept failing look untried.
         s.mark_failed(kVideo, 1, "bad");
         s.uploads["video:1"].attempts = kMax;
         s.mark_failed(kVideo, 1, "bad");
       },
       UploadStatus::Failed, kMax},
      {"begin at the maximum stays there",
       [](auto& s) {
         // Failed and not uploading, so beginning would normally add one; at the maximum the count
         // must hold while the status still changes.
         s.mark_failed(kVideo, 1, "bad");
         s.uploads["video:1"].attempts = kMax;
         s.begin_upload(chunk(1));
       },
       UploadStatus::Uploading, kMax},
      {"file gone", [](auto& s) { s.mark_local_file_deleted(kVideo, 1); }, UploadStatus::Failed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingUploadState state;
    c.steps(state);
    const auto& entry = state.uploads.at("video:1");
    EXPECT_EQ(entry.status, c.status);
    EXPECT_EQ(entry.attempts, c.attempts);
  }
}

TEST(UploadStateQuestions, RetryAndUploadDecisions) {
  RecordingUploadState state;
  // A chunk without an entry has no history, so it may be both uploaded and retried.
  EXPECT_TRUE(state.should_upload(chunk(1)));
  EXPECT_TRUE(state.can_retry(kVideo, 1, 3));

  state.begin_upload(chunk(1));
  state.uploads["video:1"].attempts = 3;
  EXPECT_TRUE(state.can_retry(kVideo, 1, 3));  // uploading: always
  // The attempt under way was already counted, so the count stays at 3, and 3 attempts against a
  // limit of 3 leave no retry.
  state.mark_failed(kVideo, 1, "x");
  EXPECT_FALSE(state.can_retry(kVideo, 1, 3));

  // Creates the entry of a chunk never seen before. It is failed with 0 attempts, so the refusals
  // below come from the missing file and not from the limit.
  state.mark_local_file_deleted(kVideo, 2);
  const auto& gone = state.uploads.at("video:2");
  EXPECT_TRUE(gone.local_file_deleted);
  EXPECT_TRUE(gone.completed_at.has_value());
  EXPECT_FALSE(state.should_upload(chunk(2)));
  EXPECT_FALSE(state.can_retry(kVideo, 2, 3));

  state.mark_uploaded(kVideo, 3, "obj");
  EXPECT_FALSE(state.should_upload(chunk(3)));
  EXPECT_FALSE(state.can_retry(kVideo, 3, 3));
  EXPECT_EQ(state.uploads.at("video:3").object_key, "obj");

  // The manual retry gives video 1 a fresh start and skips the deleted one.
  EXPECT_TRUE(state.reset_failed_uploads_for_manual_retry());
  EXPECT_EQ(state.uploads.at("video:1").status, UploadStatus::Pending);
  EXPECT_EQ(state.uploads.at("video:1").attempts, 0U);
  // The old error stays readable until a new attempt has its own outcome, although status and
  // attempts start over.
  EXPECT_EQ(state.uploads.at("video:1").last_error, "x");
  EXPECT_EQ(state.uploads.at("video:2").status, UploadStatus::Failed);
  // Nothing is left to reset: video 1 is pending now and video 2 is skipped, so the call reports
  // no change and a caller can do without a save.
  EXPECT_FALSE(state.reset_failed_uploads_for_manual_retry());
}

TEST(UploadStateCleanup, OffersCompactsAndCounts) {
  RecordingUploadState state;
  state.mark_uploaded(kVideo, 1, "k");
  state.uploads["video:1"].size_bytes = 10;
  state.mark_failed(kVideo, 2, "boom");
  state.uploads["video:2"].size_bytes = 5;
  state.mark_local_file_deleted(kVideo, 3);
  state.mark_uploaded(RecordingChunkKind::Audio, 7, "a");
  EXPECT_EQ(state.uploaded_ids_for_cleanup(RecordingChunkKind::Audio), std::set<std::int64_t>{7});

  // A failed entry and a key without an entry are both passed over, so an upload that was not
  // confirmed cannot be marked as done with.
  EXPECT_FALSE(state.compact_deleted_recording_entries({"video:2", "video:99"}));
  EXPECT_TRUE(state.compact_deleted_recording_entries({"video:1"}));
  const auto& compacted = state.uploads.at("video:1");
  EXPECT_TRUE(compacted.local_file_deleted);
  EXPECT_EQ(compacted.status, UploadStatus::Uploaded);
  // Compacting drops the object key but leaves status, completion time and size, which the totals
  // are counted from.
  EXPECT_FALSE(compacted.object_key);
  EXPECT_TRUE(compacted.completed_at);
  EXPECT_EQ(compacted.size_bytes, 10U);
  // Taken out so that the totals below speak of the videos alone; it would count as a second
  // synced recording.
  state.uploads.erase("audio:7");

  const UploadAggregate recordings = state.aggregate();
  // In order: last error, synced, pending, pending bytes, uploaded bytes. Video 1 gives 1 and 10,
  // video 2 gives 1 and 5, and video 3, whose file is gone, counts in neither.
  EXPECT_EQ(recordings, (UploadAggregate{"boom", 1, 1, 5, 10}));

  // Two entries on one path: offered only when both are confirmed, once per entry.
  auto image = [](std::int64_t frame, UploadStatus status) {
    ImageUploadEntry entry;
    entry.local_frame_id = frame;
    entry.status = status;
    entry.source_path = "/p.jpg";
    entry.timestamp = "2025";
    return entry;
  };
  state.image_uploads["image:1:snapshot"] = image(1, UploadStatus::Uploaded);
  state.image_uploads["image:2:snapshot"] = image(2, UploadStatus::Failed);
  EXPECT_TRUE(state.uploaded_image_paths_for_cleanup().empty());
  // Once the second entry is confirmed too, nothing needs the shared file any more, and both
  // entries are offered.
  state.image_uploads["image:2:snapshot"].status = UploadStatus::Uploaded;
  EXPECT_EQ(state.uploaded_image_paths_for_cleanup().size(), 2U);
  EXPECT_TRUE(state.compact_deleted_image_entries({"image:1:snapshot"}));
  EXPECT_EQ(state.image_uploads.at("image:1:snapshot").timestamp, "");
  EXPECT_FALSE(state.image_uploads.at("image:1:snapshot").source_path);

  // A deleted, not-uploaded image still counts as pending.
  state.image_uploads["image:3:preview"] = image(3, UploadStatus::Pending);
  // Differs from recordings, where an entry whose file is missing is left out of the pending
  // count.
  state.image_uploads["image:3:preview"].local_file_deleted = true;
  EXPECT_EQ(state.image_aggregate().pending, 1U);
  EXPECT_EQ(state.image_aggregate().synced, 2U);
}

// An entry goes once its row is gone and its file with it, whoever removed them: uploaded
// ones retire into the totals, so the synced counts stay; unfinished ones stop counting as
// pending, since nothing can upload them any more. A recording entry keeps no path, so its
// row is all there is to look for; an image entry whose file is still on disk stays.
TEST_F(UploadStateFile, EntriesWhoseRowAndFileAreGoneLeave) {
  RecordingUploadState state;
  // Sets the size by hand, a different one per recording, so that the byte totals show which
  // entries were counted.
  const auto uploaded = [&](RecordingChunkKind kind, std::int64_t id, std::uint64_t size) {
    state.mark_uploaded(kind, id, "k");
    state.uploads.at(recording_key(kind, id)).size_bytes = size;
  };
  uploaded(kVideo, 1, 10);  // file deleted by the cleanup, row gone: goes
  state.compact_deleted_recording_entries({"video:1"});
  uploaded(kVideo, 2, 20);  // file deleted by the cleanup, row still there: stays
  state.compact_deleted_recording_entries({"video:2"});
  uploaded(kVideo, 3, 30);                 // row and file removed by the engine: goes
  state.defer_upload(kVideo, 4, "later");  // never uploaded, removed by the engine: goes
  // A size makes the pending bytes visible: 40 before the drop and 0 after it.
  state.uploads.at("video:4").size_bytes = 40;
  state.mark_local_file_deleted(kVideo, 8);    // found missing, row gone: goes
  uploaded(RecordingChunkKind::Audio, 5, 50);  // a video row 5 says nothing of audio 5
  const auto on_disk = home() / "on-disk.jpg";
  std::ofstream(on_disk) << "jpg";
  // Without a path there is no file to look for, so such an entry goes with its row; with one, the
  // file on disk decides.
  const auto image = [&](std::int64_t frame, UploadStatus status, bool deleted,
                         std::optional<std::filesystem::path> path) {
    ImageUploadEntry entry;
    entry.local_frame_id = frame;
    entry.status = status;
    entry.local_file_deleted = deleted;
    entry.size_bytes = 100;
    if (path) entry.source_path = path->string();
    state.image_uploads[image_key(frame, FrameImageSourceType::Snapshot)] = entry;
  };
  image(6, UploadStatus::Uploaded, true, std::nullopt);          // goes
  image(7, UploadStatus::Failed, true, std::nullopt);            // goes
  image(9, UploadStatus::Pending, false, on_disk);               // its file is there: stays
  image(10, UploadStatus::Pending, false, home() / "gone.jpg");  // goes
  image(11, UploadStatus::Uploaded, false, std::nullopt);        // goes

  // Gives video ids, audio ids and frame ids apart. They are separate series, so the 5 among the
  // audio ids is not a video.
  EXPECT_EQ(state.rows_of_entries(), (MediaRowIds{{1, 2, 3, 4, 8}, {5}, {6, 7, 9, 10, 11}}));

  const UploadAggregate recordings = state.aggregate();
  const UploadAggregate images = state.image_aggregate();
  // Videos 1, 2 and 3 and audio 5 are synced with 10 + 20 + 30 + 50 = 110 bytes, video 4 is
  // pending with 40, and video 8 counts nowhere as its file is missing.
  ASSERT_EQ(recordings, (UploadAggregate{"later", 4, 1, 40, 110}));
  // Images 6 and 11 are synced with 200 bytes; 7, 9 and 10 are pending with 300, the deleted one
  // included.
  ASSERT_EQ(images, (UploadAggregate{std::nullopt, 2, 3, 300, 200}));
  // The argument names the rows that are gone. Videos 1, 3, 4 and 8 and images 6, 7, 10 and 11
  // make the 8 that go; video id 5 has no entry, and image 9 still has its file.
  EXPECT_EQ(state.drop_entries_without_rows(MediaRowIds{{1, 3, 4, 5, 8}, {}, {6, 7, 9, 10, 11}}),
            8U);
  // The synced numbers are as before, since aggregate() adds the retired totals to the entries
  // that are left. The pending video went together with its error.
  EXPECT_EQ(state.aggregate(), (UploadAggregate{std::nullopt, 4, 0, 0, 110}));
  EXPECT_EQ(state.image_aggregate(), (UploadAggregate{std::nullopt, 2, 1, 100, 200}));
  std::set<std::string> left;
  for (const auto& [key, entry] : state.uploads) left.insert(key);
  for (const auto& [key, entry] : state.image_uploads) left.insert(key);
  EXPECT_EQ(left, (std::set<std::string>{"video:2", "audio:5", "image:9:snapshot"}));
  // Videos 1 and 3 with 10 + 30 bytes. Video 4 and 8 were not uploaded, so they leave without
  // being added.
  EXPECT_EQ(state.retired_uploads, (RetiredUploads{2, 40}));
  EXPECT_EQ(state.retired_image_uploads, (RetiredUploads{2, 200}));
  // The same rows again must change nothing, or each pass would add to the totals once more.
  EXPECT_EQ(state.drop_entries_without_rows(MediaRowIds{{1, 3, 4, 5, 8}, {}, {6, 7, 9, 10, 11}}),
            0U);
}

// An entry whose file the cleanup deleted after a confirmed upload retires into the totals
// unless a session still judges its uploads by it; nothing else goes, and the counts stay.
TEST(UploadStateRetirement, DeletedConfirmedEntriesRetireAndTheCountsStay) {
  RecordingUploadState state = with_chunks({1, 2, 3});
  // Sizes that differ from each other, so the retired bytes tell which of the two recordings went.
  state.uploads.at("video:1").size_bytes = 10;
  state.uploads.at("video:2").size_bytes = 20;
  state.compact_deleted_recording_entries({"video:1", "video:2"});
  state.mark_local_file_deleted(kVideo, 4);  // found missing before any upload: stays
  state.begin_upload(chunk(5));              // still to do: stays
  ImageUploadEntry image;
  image.status = UploadStatus::Uploaded;
  image.local_file_deleted = true;
  image.size_bytes = 7;
  state.image_uploads["image:6:snapshot"] = image;
  image.status = UploadStatus::Failed;
  state.image_uploads["image:7:snapshot"] = image;
  const UploadAggregate recordings = state.aggregate();
  const UploadAggregate images = state.image_aggregate();

  // The argument lists recording ids to hold back. Video 2 stays for that reason, so video 1 and
  // image 6 are the two that retire.
  EXPECT_EQ(state.retire_deleted_uploads({2}), 2U);
  EXPECT_EQ(state.aggregate(), recordings);
  EXPECT_EQ(state.image_aggregate(), images);
  std::set<std::string> left;
  for (const auto& [key, entry] : state.uploads) left.insert(key);
  for (const auto& [key, entry] : state.image_uploads) left.insert(key);
  EXPECT_EQ(left, (std::set<std::string>{"video:2", "video:3", "video:4", "video:5",
                                         "image:7:snapshot"}));
  EXPECT_EQ(state.retired_uploads, (RetiredUploads{1, 10}));
  EXPECT_EQ(state.retired_image_uploads, (RetiredUploads{1, 7}));
  // With no id held back video 2 follows, and the totals it moves between still add up to the same
  // counts.
  EXPECT_EQ(state.retire_deleted_uploads({}), 1U);
  EXPECT_EQ(state.aggregate(), recordings);
}

// Two entries of the largest 64-bit size: added plainly they would wrap to one less than that
// maximum, so the exact comparison tells holding from wrapping.
TEST(UploadStateCounts, SaturateInsteadOfWrapping) {
  RecordingUploadState state;
  for (int id : {1, 2}) {
    state.mark_uploaded(kVideo, id, "k");
    state.uploads[recording_key(kVideo, id)].size_bytes = std::numeric_limits<std::uint64_t>::max();
  }
  EXPECT_EQ(state.aggregate().uploaded_bytes, std::numeric_limits<std::uint64_t>::max());
}

// The digest of an empty file must be that of zero bytes and not an error. The 100,000-byte file
// is checked against a hash taken in one go, so a piece lost or read twice would show.
TEST_F(UploadStateFile, FileHashStreamsTheWholeFile) {
  const auto empty = home() / "empty";
  std::ofstream(empty).close();
  EXPECT_EQ(*read_file_sha256(empty),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const auto big = home() / "big";
  std::string bytes(100'000, 'x');
  std::ofstream(big) << bytes;
  EXPECT_EQ(*read_file_sha256(big), ids::sha256_hex(bytes));
  auto missing = read_file_sha256(home() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to open recording file " +
                                          (home() / "missing").string() + ": "));
}

// A reset writes the empty state over a file that reads (its entries belong to the owner or
// database being left); one this version cannot use is kept aside first, bytes intact, and
// one that cannot be moved holds the reset.
TEST_F(UploadStateFile, ResetKeepsAsideAFileItCannotUse) {
  const std::string empty = RecordingUploadState{}.serialize();
  const struct Case {
    const char* name;
    std::string text;
    bool kept;
  } cases[] = {
      {"reads", with_chunks({1}).serialize(), false},
      {"held", R"({"uploads": {}, "uploads": {"video:1": {}}})", true},
      {"does not parse", "{\"uploads\": ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home() / ".screenpipe");
    write(c.text);
    // Succeeds in all three cases; they differ in whether the old bytes survive in a copy kept
    // aside.
    ASSERT_TRUE(RecordingUploadState::reset());
    EXPECT_EQ(read(), empty);
    const auto kept = fs::kept_aside(file());
    ASSERT_EQ(kept.size(), c.kept ? 1U : 0U);
    if (c.kept) {
      EXPECT_EQ(*fs::read_file(kept[0]), c.text);
    }
  }

  // A file of ours that is there but cannot be read is kept as well.
  std::filesystem::remove_all(home() / ".screenpipe");
  const std::string unreadable = with_chunks({1}).serialize();
  write(unreadable);
  // Takes the permissions from the file but leaves the folder's alone. Renaming needs the
  // folder's, so the file can be moved although it cannot be opened.
  std::filesystem::permissions(file(), std::filesystem::perms::none);
  const auto over_unreadable = [] {
    const support::PermissionChecksApply as_any_user;
    return RecordingUploadState::reset();
  }();
  ASSERT_TRUE(over_unreadable) << over_unreadable.error();
  EXPECT_EQ(read(), empty);
  const auto kept = fs::kept_aside(file());
  ASSERT_EQ(kept.size(), 1U);
  // The moved file still has no permissions, so it has to be made readable before its bytes can be
  // compared.
  std::filesystem::permissions(kept[0], std::filesystem::perms::owner_read);
  EXPECT_EQ(*fs::read_file(kept[0]), unreadable);

  std::filesystem::remove_all(home() / ".screenpipe");
  const std::string held = R"({"uploads": {}, "uploads": {}})";
  write(held);
  // Now the folder refuses the change instead: the text can be read and found unusable, but not
  // moved, so the reset must stop before it writes.
  std::filesystem::permissions(file().parent_path(), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
  const auto reset = [] {
    const support::PermissionChecksApply as_any_user;
    return RecordingUploadState::reset();
  }();
  // Put back before the assertions, as a failing one would end the test with a folder that cannot
  // be cleared.
  std::filesystem::permissions(file().parent_path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(reset);
  EXPECT_NE(reset.error().find("could not be kept aside"), std::string::npos) << reset.error();
  EXPECT_EQ(read(), held);
}

TEST_F(UploadStateFile, ResetAndPreviewFolder) {
  RecordingUploadState state;
  state.mark_failed(kVideo, 1, "x");
  ASSERT_TRUE(state.save());
  ASSERT_TRUE(RecordingUploadState::reset());
  EXPECT_TRUE(RecordingUploadState::load().value().uploads.empty());

  // The folder does not exist yet, and clearing it must still succeed, as there is nothing to
  // remove.
  EXPECT_TRUE(clear_preview_image_cache());
  EXPECT_FALSE(std::filesystem::exists(home() / ".screenpipe" / "velto-preview-images"));
  // A file in a subfolder, so removing the folder has to go through its contents.
  std::filesystem::create_directories(home() / ".screenpipe" / "velto-preview-images" / "a");
  std::ofstream(home() / ".screenpipe" / "velto-preview-images" / "a" / "p.jpg") << "x";
  EXPECT_TRUE(clear_preview_image_cache());
  EXPECT_FALSE(std::filesystem::exists(home() / ".screenpipe" / "velto-preview-images"));

  // A save that cannot replace the file keeps the old one and says why.
  std::filesystem::remove(file());
  // A folder now stands where the file belongs, with another inside it, so it can be neither
  // written to nor replaced by a file.
  std::filesystem::create_directories(file() / "blocker");
  auto saved = state.save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to write media upload state "));
}

TEST(UploadStatePaths, NoHomeDirectory) {
  const char* old = std::getenv("HOME");
  // Copied before the variable is changed, since the pointer from getenv need not stay valid after
  // that.
  const std::string saved = old ? old : "";
  ::unsetenv("HOME");
  // The checks are of the kind that lets the test go on after a failure, so the last line is
  // reached and HOME is set again; the environment is shared by the whole process.
  EXPECT_EQ(state_path().error(), "Could not determine home directory");
  EXPECT_EQ(preview_image_cache_dir().error(), "Could not determine home directory");
  EXPECT_EQ(clear_preview_image_cache().error(), "Could not determine home directory");
  EXPECT_EQ(RecordingUploadState{}.save().error(), "Could not determine home directory");
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace framewell::sync::media_state
