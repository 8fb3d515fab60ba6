/*
 * Checks how the sync state is decoded, saved and loaded, mostly with real files in a temporary
 * home. Decoding runs from a table of JSON texts whose results are turned back into JSON and
 * compared key by key. The save tests compare one fully filled record with one literal text, which
 * the damaged-file cases then edit. The load tests set up the durable file and the legacy store,
 * call load, and read the outcome from the shared diagnostics and the held-file error. Both
 * describe the last load, so they must be read before another load replaces them.
 */
#include "sync/engine/state.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "support/deep_tree.h"
#include "support/temp_home.h"

namespace framewell::sync::state {
namespace {

using json::Json;
using json::OrderedJson;
using types::MirrorCursorState;
using types::MirrorFailedRow;
using types::MirrorRowKey;

// Marks an expected machine id that cannot be known beforehand. It is no valid id itself, so a
// decoder that returned it literally would fail is_uuid_v4.
constexpr const char* FRESH = "<fresh machine id>";

// Expects 36 characters with dashes at 8, 13, 18 and 23, the version digit 4 at index 14, and
// lowercase hex digits elsewhere. Uppercase digits are refused. The length is tested first, so
// text[14] is never read past the end of a shorter text.
bool is_uuid_v4(const std::string& text) {
  if (text.size() != 36 || text[14] != '4') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads in binary so that byte-for-byte comparisons hold. A file that cannot be opened reads as an
// empty text.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the missing parent folders and truncates a file that is already there. The temporary
// stream closes at the end of the statement, so the bytes are in the file before the caller goes
// on.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

unsigned permissions_of(const std::filesystem::path& path) {
  // Zeroed so that a failed stat gives mode 0, which cannot pass for the expected 0600.
  struct stat metadata {};
  ::stat(path.c_str(), &metadata);
  // The mask drops the file type bits and keeps the permission bits together with setuid, setgid
  // and sticky, so an unexpected special bit would show as well.
  return metadata.st_mode & 07777;
}

// ---------------------------------------------------------------- decoding

struct DecodeCase {
  const char* name;
  // Has to be valid JSON: the test dereferences the parse result without checking it.
  const char* input;
  // The keys to check, in the file's written form; FRESH stands for a new random id.
  const char* expected;
};

// Each row names only the keys it is about; other keys are not compared. Without a usable version
// a record counts as version 1, where cleanup off with exactly 30 days is taken for an old default
// and becomes on with 0, while 31 days stays. Wide numbers wrap to 32 bits for the version and the
// days: 4294967301 is 2^32 + 5 and reads as 5. A cursor of 9223372036854775808 is one above the
// signed 64-bit maximum and reads as 0.
const DecodeCase DECODE_CASES[] = {
    {"only a version 2: defaults, version 3, fresh id", R"({"schema_version":2})",
     R"({"schema_version":3,"machine_id":"<fresh machine id>","supabase_device_id":null,
         "last_synced_frames_id":0,"mirror_cursors":{},"cleanup_enabled":true,
         "cleanup_retention_days":0})"},
    {"unversioned off/30 cleanup becomes on/0",
     R"({"cleanup_enabled":false,"cleanup_retention_days":30})",
     R"({"schema_version":3,"cleanup_enabled":true,"cleanup_retention_days":0})"},
    {"version 2 keeps off/30", R"({"schema_version":2,"cleanup_enabled":false,
       "cleanup_retention_days":30})",
     R"({"schema_version":3,"cleanup_enabled":false,"cleanup_retention_days":30})"},
    {"unversioned off/31 is a choice and stays",
     R"({"cleanup_enabled":false,"cleanup_retention_days":31})",
     R"({"cleanup_enabled":false,"cleanup_retention_days":31})"},
    {"version 2 drops ui_events progress but keeps its failed rows",
     R"({"schema_version":2,
         "mirror_cursors":{"ui_events":{"local_id":9},"frames":{"local_id":4}},
         "mirror_failed_rows":{"ui_events":[{"key":{"local_id":1}}]},
         "mirror_synced_row_keys":{"ui_events":[{"local_id":2}]}})",
     R"({"schema_version":3,
         "mirror_cursors":{"frames":{"local_id":4,"local_secondary_id":0}},
         "mirror_failed_rows":{"ui_events":[{"key":{"local_id":1},"attempts":0,"last_error":null}]},
         "mirror_synced_row_keys":{}})"},
    {"a newer version stays, with its ui_events entries",
     R"({"schema_version":5,"mirror_cursors":{"ui_events":{"local_id":9}},
         "mirror_synced_row_keys":{"ui_events":[{"local_id":2}]},
         "cleanup_enabled":false,"cleanup_retention_days":30})",
     R"({"schema_version":5,"mirror_cursors":{"ui_events":{"local_id":9,"local_secondary_id":0}},
         "mirror_synced_row_keys":{"ui_events":[{"local_id":2}]},
         "cleanup_enabled":false,"cleanup_retention_days":30})"},
    {"negative version counts as 1 and is migrated",
     R"({"schema_version":-1,"cleanup_enabled":false,"cleanup_retention_days":30,
         "mirror_cursors":{"ui_events":{}}})",
     R"({"schema_version":3,"cleanup_enabled":true,"cleanup_retention_days":0,
         "mirror_cursors":{}})"},
    {"fractional version counts as 1",
     R"({"schema_version":2.5,"cleanup_enabled":false,"cleanup_retention_days":30})",
     R"({"schema_version":3,"cleanup_enabled":true})"},
    {"version as text counts as 1",
     R"({"schema_version":"2","cleanup_enabled":false,"cleanup_retention_days":30})",
     R"({"schema_version":3,"cleanup_enabled":true})"},
    {"version keeps its low 32 bits", R"({"schema_version":4294967301})",
     R"({"schema_version":5})"},
    {"cursors: negative, fractional, text and out of range read as 0",
     R"({"last_synced_frames_id":-5,"last_synced_ocr_frame_id":5.0,
         "last_synced_transcriptions_id":"5","last_synced_frame_text_id":9223372036854775808,
         "last_synced_video_chunk_metadata_id":1e3,"last_synced_speakers_id":null,
         "last_synced_meetings_id":9223372036854775807})",
     R"({"last_synced_frames_id":0,"last_synced_ocr_frame_id":0,
         "last_synced_transcriptions_id":0,"last_synced_frame_text_id":0,
         "last_synced_video_chunk_metadata_id":0,"last_synced_speakers_id":0,
         "last_synced_meetings_id":9223372036854775807})"},
    {"counters: negative reads as 0, the full unsigned range is kept",
     R"({"recording_uploads_synced":-1,"recording_uploads_pending":18446744073709551615,
         "image_upload_uploaded_bytes":2.0,"mirror_rows_synced":7})",
     R"({"recording_uploads_synced":0,"recording_uploads_pending":18446744073709551615,
         "image_upload_uploaded_bytes":0,"mirror_rows_synced":7})"},
    {"machine id is trimmed of Unicode blanks", "{\"machine_id\":\" \\u00a0 abc-1\\t\\n\"}",
     R"({"machine_id":"abc-1"})"},
    {"blank machine id gives a fresh one", R"({"machine_id":" \t "})",
     R"({"machine_id":"<fresh machine id>"})"},
    {"numeric machine id gives a fresh one", R"({"machine_id":42})",
     R"({"machine_id":"<fresh machine id>"})"},
    {"one malformed cursor entry empties the whole map",
     R"({"mirror_cursors":{"frames":{"local_id":4},"tags":{"local_id":"x"}}})",
     R"({"mirror_cursors":{}})"},
    {"a malformed failed row empties the map",
     R"({"mirror_failed_rows":{"frames":[{"key":{"local_id":1}},{"attempts":1}]}})",
     R"({"mirror_failed_rows":{}})"},
    {"a null map is an empty map", R"({"mirror_synced_row_keys":null})",
     R"({"mirror_synced_row_keys":{}})"},
    {"texts: empty stays empty, a number is absent, untrimmed",
     R"({"supabase_device_id":"","sync_user_id":5,"workspace_url":" https://w ",
         "last_sync_at":"2024-05-01T10:00:00Z"})",
     R"({"supabase_device_id":"","sync_user_id":null,"workspace_url":" https://w ",
         "last_sync_at":"2024-05-01T10:00:00Z"})"},
    {"cleanup: text flag is ignored, days keep their low 32 bits, negative days are 0",
     R"({"schema_version":3,"cleanup_enabled":"false","cleanup_retention_days":4294967297})",
     R"({"cleanup_enabled":true,"cleanup_retention_days":1})"},
    {"negative days", R"({"schema_version":3,"cleanup_retention_days":-1})",
     R"({"cleanup_retention_days":0})"},
    {"unknown keys are ignored", R"({"schema_version":3,"future":{"a":1}})",
     R"({"schema_version":3})"},
};

// Decodes each input and writes it back through to_json_value, so the expectations can be stated
// in the file's own form, including the defaults that the input never mentioned.
TEST(SyncStateDecode, FieldsFallBackOneByOneAndMigrate) {
  for (const auto& c : DECODE_CASES) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_state_value(*json::parse(c.input));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    // Converted to the same JSON type as the parsed expectations, so that values of the two can be
    // compared directly.
    auto written = Json(types::to_json_value(*decoded));
    auto input = *json::parse(c.input);
    auto expectations = *json::parse(c.expected);
    for (const auto& [key, expected] : expectations.items()) {
      SCOPED_TRACE(key);
      // Only the marker gets the looser check, since a new id differs on each run. Other values
      // must match exactly.
      if (expected == FRESH) {
        EXPECT_TRUE(is_uuid_v4(written[key].get<std::string>())) << written[key];
        // The id must also differ from what the input held under that key; when the input has no
        // such key, it is compared with null.
        EXPECT_NE(written[key], input.value(key, Json()));
      } else {
        EXPECT_EQ(written[key], expected);
      }
    }
  }
}

// Covers an array, null, a number and a string. They are valid JSON, so the failure has to come
// from the decoder and not from the parser, and the message is the same for each.
TEST(SyncStateDecode, OnlyObjectsDecode) {
  for (const char* input : {"[]", "null", "3", R"("state")"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(decode_state_value(*json::parse(input)).error(),
              "Sync state payload is not a JSON object");
  }
}

// Two records are made in each of the two ways: by default construction and by decoding an empty
// object. An id generated once and then shared would make a pair equal.
TEST(SyncStateDecode, EveryDefaultHasItsOwnMachineId) {
  PersistedSyncState first, second;
  EXPECT_NE(first.machine_id, second.machine_id);
  EXPECT_NE(decode_state_value(Json::object())->machine_id,
            decode_state_value(Json::object())->machine_id);
}

// ---------------------------------------------------------------- file format

PersistedSyncState full_state() {
  // The cursors and counters take running numbers from 1 to 21, apart from one maximum value, so
  // that two swapped neighbours would show in the written file. Optional texts are all set, which
  // makes this the opposite of a default record. FULL_STATE_FILE must change along with it.
  PersistedSyncState state;
  state.machine_id = "0e3b6d0a-8f5b-4c3e-9a57-3f1b2c4d5e6f";
  state.supabase_device_id = "device-1";
  state.sync_user_id = "user-1";
  state.workspace_url = "https://workspace.example";
  state.local_db_fingerprint = "fp";
  state.last_synced_frames_id = 1;
  state.last_synced_ocr_frame_id = 2;
  state.last_synced_transcriptions_id = 3;
  state.last_synced_frame_text_id = 4;
  state.last_synced_video_chunk_metadata_id = 5;
  state.last_synced_speakers_id = 6;
  state.last_synced_meetings_id = 7;
  state.recording_uploads_synced = 8;
  state.recording_uploads_pending = 9;
  state.recording_upload_pending_bytes = 10;
  state.recording_upload_uploaded_bytes = 11;
  // The quotes make the writer escape the text and the reader undo it.
  state.last_media_upload_error = "media \"failed\"";
  state.image_uploads_synced = 12;
  state.image_uploads_pending = 13;
  state.image_upload_pending_bytes = 14;
  // The largest unsigned 64-bit value, 2^64 - 1. Passing through a signed integer or a double on
  // the way to the file or back would change it.
  state.image_upload_uploaded_bytes = 18446744073709551615ULL;
  state.last_image_upload_error = "image failed";
  state.mirror_cursors["frames"] = MirrorCursorState{15, 16};
  // Sets two of the key's fields. The ones left unset must be missing from the file, not written
  // as null or 0.
  state.mirror_failed_rows["audio_tags"] = {
      MirrorFailedRow{MirrorRowKey{.local_audio_chunk_id = 17, .local_tag_id = 18}, 2, "boom"}};
  // The second key has no field set and is written as an empty object, so the list must keep an
  // entry that carries nothing.
  state.mirror_synced_row_keys["vision_tags"] = {
      MirrorRowKey{.local_tag_id = 19, .local_vision_id = 20}, MirrorRowKey{}};
  state.mirror_rows_synced = 21;
  state.last_sync_at = "2024-05-01T10:00:00.123Z";
  // A default record has cleanup on with 0 days, so both values here differ from what a skipped
  // field would leave behind.
  state.cleanup_enabled = false;
  state.cleanup_retention_days = 14;
  return state;
}

// The exact bytes that saving full_state() must produce: key order, two-space indentation and no
// line break at the end. Other tests cut it or replace single lines in it, so their search texts
// depend on this spelling too.
constexpr const char* FULL_STATE_FILE = R"({
  "schema_version": 3,
  "machine_id": "0e3b6d0a-8f5b-4c3e-9a57-3f1b2c4d5e6f",
  "supabase_device_id": "device-1",
  "sync_user_id": "user-1",
  "workspace_url": "https://workspace.example",
  "local_db_fingerprint": "fp",
  "last_synced_frames_id": 1,
  "last_synced_ocr_frame_id": 2,
  "last_synced_transcriptions_id": 3,
  "last_synced_frame_text_id": 4,
  "last_synced_video_chunk_metadata_id": 5,
  "last_synced_speakers_id": 6,
  "last_synced_meetings_id": 7,
  "recording_uploads_synced": 8,
  "recording_uploads_pending": 9,
  "recording_upload_pending_bytes": 10,
  "recording_upload_uploaded_bytes": 11,
  "last_media_upload_error": "media \"failed\"",
  "image_uploads_synced": 12,
  "image_uploads_pending": 13,
  "image_upload_pending_bytes": 14,
  "image_upload_uploaded_bytes": 18446744073709551615,
  "last_image_upload_error": "image failed",
  "mirror_cursors": {
    "frames": {
      "local_id": 15,
      "local_secondary_id": 16
    }
  },
  "mirror_failed_rows": {
    "audio_tags": [
      {
        "key": {
          "local_audio_chunk_id": 17,
          "local_tag_id": 18
        },
        "attempts": 2,
        "last_error": "boom"
      }
    ]
  },
  "mirror_synced_row_keys": {
    "vision_tags": [
      {
        "local_tag_id": 19,
        "local_vision_id": 20
      },
      {}
    ]
  },
  "mirror_rows_synced": 21,
  "last_sync_at": "2024-05-01T10:00:00.123Z",
  "cleanup_enabled": false,
  "cleanup_retention_days": 14
})";

class SyncStateFileTest : public support::TempHomeTest {
 protected:
  // Spelled out here and not taken from sync_state_path(), so that a changed location in the code
  // fails the tests instead of moving along with them.
  std::filesystem::path state_path() const {
    return home() / ".screenpipe" / "velto-sync-state.json";
  }
  // Where the default legacy reader looks for the store: a file with the store's name in the
  // application's folder under the configuration directory.
  std::filesystem::path legacy_path() const {
    return config_dir() / "velto-framewell" / "sync-state.json";
  }
  // Asks the parser for its message, so expectations do not repeat its wording. The text must be
  // one that fails to parse, because the error is read without a check.
  std::string parse_error_of(std::string_view text) const { return json::parse(text).error(); }
};

// Saves, compares the bytes, then loads the same file. Comparing the text as well as the record
// catches a key renamed in both writer and reader, which a round trip alone would miss.
TEST_F(SyncStateFileTest, AllKeysRoundTripInOrder) {
  auto state = full_state();
  ASSERT_TRUE(save(state).has_value());
  EXPECT_EQ(read_text(state_path()), FULL_STATE_FILE);
  EXPECT_EQ(permissions_of(state_path()), 0600u);
  EXPECT_EQ(load(), state);
  EXPECT_EQ(get_last_load_diagnostics().loaded_from, "durable_file");
}

// A default record must write the same keys, in the same order, as a full one. Unset texts appear
// as null and empty maps as {}, so the set of keys does not depend on the values.
TEST_F(SyncStateFileTest, DefaultRecordStillWritesThirtyKeys) {
  PersistedSyncState state;
  ASSERT_TRUE(save(state).has_value());
  // Needs the ordered parser: the key lists are compared by position.
  auto written = json::parse_strict_ordered(read_text(state_path()));
  ASSERT_TRUE(written.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : written->items()) keys.push_back(key);
  std::vector<std::string> expected_keys;
  auto full = *json::parse_strict_ordered(FULL_STATE_FILE);
  for (const auto& [key, value] : full.items()) {
    expected_keys.push_back(key);
  }
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(keys.size(), 30u);
  EXPECT_EQ((*written)["supabase_device_id"], nullptr);
  EXPECT_EQ(json::dump_compact((*written)["mirror_cursors"]), "{}");
}

// Starts from a 0644 file to show that a save does not carry over the permissions of the file it
// replaces.
TEST_F(SyncStateFileTest, SaveReplacesAWiderFileWithAnOwnerOnlyOne) {
  write_text(state_path(), "old");
  std::filesystem::permissions(state_path(), std::filesystem::perms(0644));
  ASSERT_TRUE(save(full_state()).has_value());
  EXPECT_EQ(permissions_of(state_path()), 0600u);
  EXPECT_EQ(read_text(state_path()), FULL_STATE_FILE);
}

TEST_F(SyncStateFileTest, SaveFailuresNameTheirStep) {
  // A plain file under the folder's name makes the creation of the folder fail, whatever rights
  // the test runs with.
  write_text(home() / ".screenpipe", "a file where the folder should be");
  auto failed = save(full_state());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with(
      fmt::format("Failed to create sync state directory {}: ", (home() / ".screenpipe").string())))
      << failed.error();

  ::unsetenv("HOME");
  // The path is resolved at each call, so removing HOME takes effect at once and the save ends
  // before it reaches the folder that failed above.
  EXPECT_EQ(save(full_state()).error(), "Could not determine home directory");
  EXPECT_EQ(sync_state_path().error(), "Could not determine home directory");
}

// ---------------------------------------------------------------- load fallbacks

constexpr const char* GOOD_STATE = R"({"schema_version":3,"machine_id":"from-durable",
                                       "last_synced_frames_id":40})";
constexpr const char* LEGACY_STORE =
    R"({"other":1,"sync_state":{"machine_id":"from-legacy","last_synced_frames_id":12}})";

// One starting situation on disk and what load must make of it: the record returned, the
// diagnostics, and the state of the durable file before any save.
struct LoadCase {
  const char* name;
  // An empty optional means no file at all, which differs from a file with empty content.
  std::optional<std::string> durable_file;  // nothing: no file
  std::optional<std::string> legacy_file;   // nothing: no store file
  const char* machine_id;                   // FRESH for a default record
  const char* loaded_from;
  // True only when the legacy record was also written to the durable file, which is why it goes
  // together with durable_rewritten in the table.
  bool migrated_from_legacy;
  // "{path}" is the durable file, "{legacy}" the store file, "{kept}" where the durable file
  // was kept aside; "{parse:<text>}" the JSON reader's message for <text>.
  std::optional<std::string> last_load_error;
  // Whether load itself wrote the durable file. The save that the test makes afterwards does not
  // count.
  bool durable_rewritten;
  // Can be true together with durable_rewritten: the damaged file is moved away and the legacy
  // record is then written at the freed path.
  bool durable_kept_aside;
};

// Ends right after a comma, as a file cut off in the middle would.
const char* const CORRUPT = R"({"schema_version": 3,)";

// A durable file that does not parse is kept aside, byte for byte, before the legacy entry
// or a fresh record takes its place: neither the load nor the next save writes over it.
const LoadCase LOAD_CASES[] = {
    {"durable file", GOOD_STATE, LEGACY_STORE, "from-durable", "durable_file", false, std::nullopt,
     false, false},
    {"nothing anywhere", std::nullopt, std::nullopt, FRESH, "default", false, std::nullopt, false,
     false},
    {"legacy store without the key", std::nullopt, R"({"other":1})", FRESH, "default", false,
     std::nullopt, false, false},
    {"missing durable file, legacy entry", std::nullopt, LEGACY_STORE, "from-legacy",
     "legacy_store", true, std::nullopt, true, false},
    {"durable array, no legacy entry", "[1,2]", std::nullopt, FRESH, "default", false,
     "Sync state payload is not a JSON object (the file is kept as {kept})", false, true},
    {"corrupt durable, good legacy", CORRUPT, LEGACY_STORE, "from-legacy", "legacy_store", true,
     "Failed to parse sync state file {path}: {parse} (the file is kept as {kept})", true, true},
    {"corrupt durable, undecodable legacy", CORRUPT, R"({"sync_state":[1]})", FRESH, "default",
     false,
     "Failed to parse sync state file {path}: {parse} (the file is kept as {kept}) | Failed to "
     "decode legacy sync state payload: Sync state payload is not a JSON object",
     false, true},
    {"no durable file, legacy store that cannot be opened", std::nullopt, "{not json", FRESH,
     "default", false, "Failed to open legacy sync store: Failed to parse {legacy}: {legacy_parse}",
     false, false},
    {"no durable file, legacy store naming its entry twice", std::nullopt,
     R"({"sync_state":{"machine_id":"first"},"sync_state":{"machine_id":"second"}})", FRESH,
     "default", false,
     "Failed to open legacy sync store: Failed to parse {legacy}: duplicate field `sync_state`",
     false, false},
    {"durable file not UTF-8", "{\"machine_id\":\"\xff\"}", std::nullopt, FRESH, "default", false,
     "Failed to read sync state file {path}: stream did not contain valid UTF-8 (the file is kept "
     "as {kept})",
     false, true},
};

// Goes on searching behind the inserted text, so a replacement that contains the search text is
// not expanded again and the loop ends. The search text must not be empty, since that would match
// at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs each case through a load, checks the record, the diagnostics and the files, and then saves
// once to show that the save leaves the kept copy and the legacy store alone.
TEST_F(SyncStateFileTest, LoadFallsBackAndRecordsWhy) {
  for (const auto& c : LOAD_CASES) {
    SCOPED_TRACE(c.name);
    // Clears both places before each case. Files kept aside by an earlier case lie beside the
    // state file and would otherwise be counted again.
    std::filesystem::remove_all(home() / ".screenpipe");
    std::filesystem::remove_all(config_dir());
    if (c.durable_file) write_text(state_path(), *c.durable_file);
    if (c.legacy_file) write_text(legacy_path(), *c.legacy_file);

    auto state = load();

    // The marker is compared as text, because comparing the pointers would depend on where the
    // literals are stored. A default record must also start from cursor 0.
    if (std::string(c.machine_id) == FRESH) {
      EXPECT_TRUE(is_uuid_v4(state.machine_id)) << state.machine_id;
      EXPECT_EQ(state.last_synced_frames_id, 0);
    } else {
      EXPECT_EQ(state.machine_id, c.machine_id);
    }
    auto diagnostics = get_last_load_diagnostics();
    EXPECT_EQ(diagnostics.state_file_path, state_path().string());
    EXPECT_EQ(diagnostics.loaded_from, c.loaded_from);
    EXPECT_EQ(diagnostics.migrated_from_legacy, c.migrated_from_legacy);
    EXPECT_EQ(diagnostics.migration_error, std::nullopt);
    // Listed before the save, so a kept file can only come from the load.
    const auto kept = fs::kept_aside(state_path());
    // Must stop the test on a mismatch, as kept.front() is used further down.
    ASSERT_EQ(kept.size(), c.durable_kept_aside ? 1u : 0u);
    std::optional<std::string> expected_error;
    if (c.last_load_error) {
      std::string text = replace_all(*c.last_load_error, "{path}", state_path().string());
      // The braces belong to the placeholder, so "{legacy}" does not match inside "{legacy_parse}"
      // and the order of these two replacements does not matter.
      text = replace_all(text, "{legacy}", legacy_path().string());
      text = replace_all(text, "{legacy_parse}", parse_error_of("{not json"));
      // Cases without a kept file have no such placeholder, and front() on an empty list would be
      // undefined.
      if (!kept.empty()) text = replace_all(text, "{kept}", kept.front().string());
      expected_error = replace_all(text, "{parse}", parse_error_of(CORRUPT));
    }
    EXPECT_EQ(diagnostics.last_load_error, expected_error);
    // In all these cases the damaged file could be moved aside or there was none, so the path must
    // stay open for writing.
    EXPECT_FALSE(held_state_file_error().has_value());

    // Tested before durable_kept_aside because a corrupt file with a good legacy entry sets both
    // flags, and then a file does exist at the path again.
    if (c.durable_rewritten) {
      EXPECT_EQ(read_text(state_path()), json::dump_pretty(types::to_json_value(state)));
      EXPECT_EQ(permissions_of(state_path()), 0600u);
      EXPECT_EQ(read_text(legacy_path()), *c.legacy_file) << "the legacy entry is kept";
    } else if (c.durable_kept_aside) {
      // With no legacy record to write, the path stays empty after the move until the next save. A
      // fresh default record is not written by load.
      EXPECT_FALSE(std::filesystem::exists(state_path()));
    } else if (c.durable_file) {
      EXPECT_EQ(read_text(state_path()), *c.durable_file) << "a good durable file is left as is";
    } else {
      EXPECT_FALSE(std::filesystem::exists(state_path()));
    }
    // The engine's next save writes the record in use, and over nothing kept.
    ASSERT_TRUE(save(state));
    // Read again after the save, which must have gone to the state path and not to the kept copy.
    if (c.durable_kept_aside) {
      EXPECT_EQ(read_text(kept.front()), *c.durable_file);
    }
    if (c.legacy_file) {
      EXPECT_EQ(read_text(legacy_path()), *c.legacy_file);
    }
  }
}

// Replaces the first match only and works on its own copy of the text. A search text that is not
// found throws, since the case would otherwise run on the unchanged valid file and test something
// else.
std::string with_value(std::string text, std::string_view line, std::string_view replacement) {
  const auto at = text.find(line);
  if (at == std::string::npos) throw std::logic_error("no such line in the fixture");
  return text.replace(at, line.size(), replacement);
}

// Every kind of unusable durable file, after a load and the next save: its bytes are still
// there (aside, byte for byte), and sync goes on from what could be read, or afresh.
TEST_F(SyncStateFileTest, AnUnusableDurableFileIsKeptAsideBeforeAnythingIsSavedOverIt) {
  const std::string full = FULL_STATE_FILE;
  struct Case {
    const char* name;
    std::string content;
    // False only for the valid file, which must stay where it is.
    bool kept_aside;
    // The values that read are kept: the machine id and a cursor survive.
    bool values_kept;
    // Only the beginning is compared, because the parser's wording and the name of the kept file
    // follow. Null means that no error may be recorded.
    const char* error_start;  // "{path}" is the durable file
  };
  // The cases fall into two groups. Content that is no valid document, or names a key twice, gives
  // a fresh record. A document that parses but holds a value or key that cannot be taken still
  // yields its other values. Both kinds are kept aside, since the next save would lose what was
  // not understood.
  const Case cases[] = {
      {"truncated", full.substr(0, full.size() / 2), true, false,
       "Failed to parse sync state file {path}: "},
      {"not UTF-8",
       with_value(full, R"("sync_user_id": "user-1")", "\"sync_user_id\": \"user-\xff\""), true,
       false, "Failed to read sync state file {path}: stream did not contain valid UTF-8"},
      {"one unknown value",
       with_value(full, R"("cleanup_enabled": false)", R"("cleanup_enabled": "sometimes")"), true,
       true, "Sync state file {path} holds values this version cannot read: cleanup_enabled"},
      {"a key this version does not know",
       with_value(full, R"("cleanup_enabled": false)",
                  R"("cleanup_enabled": false, "upload_lanes": 4)"),
       true, true, "Sync state file {path} holds values this version cannot read: upload_lanes"},
      {"one number out of range",
       with_value(full, R"("mirror_rows_synced": 21)", R"("mirror_rows_synced": -21)"), true, true,
       "Sync state file {path} holds values this version cannot read: mirror_rows_synced"},
      // Which of the two values the writer meant is unknown: nothing is taken from the file.
      {"a key given twice",
       with_value(full, R"("mirror_rows_synced": 21)",
                  R"("mirror_rows_synced": 21, "mirror_rows_synced": 22)"),
       true, false, "Failed to parse sync state file {path}: duplicate field `mirror_rows_synced`"},
      {"a key given twice inside a cursor",
       with_value(full, R"("local_id": 15)", R"("local_id": 15, "local_id": 99)"), true, false,
       "Failed to parse sync state file {path}: duplicate field `local_id`"},
      {"valid", full, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the state file together with copies kept by the case before. This test writes no
    // legacy store, so a file without usable values leads to the default record.
    std::filesystem::remove_all(home() / ".screenpipe");
    write_text(state_path(), c.content);

    auto state = load();
    // Saves before looking at the disk, so the checks below see what remains after the write that
    // could have destroyed the content.
    ASSERT_TRUE(save(state));

    const auto kept = fs::kept_aside(state_path());
    ASSERT_EQ(kept.size(), c.kept_aside ? 1u : 0u);
    if (c.kept_aside) {
      EXPECT_EQ(read_text(kept.front()), c.content) << "kept byte for byte";
      // The kept file's name tells the reason: ".unknown-values" when the document decoded only in
      // part, ".unparsable" when nothing could be taken from it.
      EXPECT_NE(
          kept.front().filename().string().find(c.values_kept ? ".unknown-values" : ".unparsable"),
          std::string::npos)
          << kept.front();
    } else {
      // Loading and saving a valid file gives the same bytes, because the fixture is already in
      // the written form and no value is lost on the way.
      EXPECT_EQ(read_text(state_path()), c.content);
    }
    EXPECT_FALSE(held_state_file_error().has_value());
    auto diagnostics = get_last_load_diagnostics();
    // A file read only in part still counts as loaded from the durable file, even though it was
    // moved aside and an error is recorded.
    EXPECT_EQ(diagnostics.loaded_from, c.values_kept ? "durable_file" : "default");
    if (c.error_start) {
      ASSERT_TRUE(diagnostics.last_load_error.has_value());
      const std::string start = replace_all(c.error_start, "{path}", state_path().string());
      EXPECT_TRUE(diagnostics.last_load_error->starts_with(start)) << *diagnostics.last_load_error;
      // A user or maintainer has to be able to find the saved content from the message alone.
      EXPECT_NE(diagnostics.last_load_error->find(kept.front().string()), std::string::npos)
          << "the error names the kept file";
    } else {
      EXPECT_EQ(diagnostics.last_load_error, std::nullopt);
    }
    if (c.values_kept) {
      // None of the edits touches the machine id or this cursor, so both must come through
      // unchanged from the damaged file.
      EXPECT_EQ(state.machine_id, full_state().machine_id);
      EXPECT_EQ(state.last_synced_meetings_id, 7);
    } else {
      EXPECT_TRUE(is_uuid_v4(state.machine_id));
    }
  }
}

// A file that does not parse and cannot be moved aside is held like one that cannot be
// read: nothing is written over it and sync waits.
TEST_F(SyncStateFileTest, AnUnparsableFileThatCannotBeKeptAsideIsHeld) {
  write_text(state_path(), CORRUPT);
  // A usable legacy entry is present on purpose. The result must still be a default record,
  // because a held path stops the fallback.
  write_text(legacy_path(), LEGACY_STORE);
  // An immutable file can be read but neither renamed nor replaced, so the load gets as far as the
  // parse error and then fails to move the file. The test needs this to take effect.
  ASSERT_TRUE(support::set_immutable(state_path(), true));

  auto state = load();
  // Has to run while the file is still immutable, straight after the load that holds the path.
  auto saved = save(state);
  // Lifted before the first check that can end the test early, so the temporary home can be
  // removed in any case.
  support::set_immutable(state_path(), false);
  EXPECT_TRUE(is_uuid_v4(state.machine_id));
  const auto held = held_state_file_error();
  ASSERT_TRUE(held.has_value());
  EXPECT_NE(held->find("does not parse and could not be moved aside"), std::string::npos) << *held;
  auto diagnostics = get_last_load_diagnostics();
  EXPECT_EQ(diagnostics.loaded_from, "default");
  // The whole message is compared: as nothing was moved, it must not end with the name of a kept
  // file.
  EXPECT_EQ(diagnostics.last_load_error,
            fmt::format("Failed to parse sync state file {}: {}", state_path().string(),
                        parse_error_of(CORRUPT)));
  ASSERT_FALSE(saved);
  // The refused save returns the very text that held_state_file_error gives, so both places report
  // one reason.
  EXPECT_EQ(saved.error(), *held);
  EXPECT_EQ(read_text(state_path()), CORRUPT);
  EXPECT_TRUE(fs::kept_aside(state_path()).empty());
}

// The legacy entry is only ever read: a store file that does not parse stays as it is.
TEST_F(SyncStateFileTest, AnUnusableLegacyStoreIsNeverWrittenOver) {
  // Covers a cut-off document, bytes that are not UTF-8, and an entry that is an object but has a
  // number as its machine id. The last one decodes, so it takes the path where load writes the
  // durable file.
  for (const std::string& content :
       {std::string("{\"sync_state\":"), std::string("{\"a\":\"\xff\"}"),
        std::string(R"({"sync_state":{"machine_id":7}})")}) {
    // Without this the durable file saved in the previous round would be found first and the
    // legacy store would not be read.
    std::filesystem::remove_all(home() / ".screenpipe");
    write_text(legacy_path(), content);
    auto state = load();
    ASSERT_TRUE(save(state));
    EXPECT_EQ(read_text(legacy_path()), content);
  }
}

TEST_F(SyncStateFileTest, LegacyStateIsReturnedEvenWhenItCannotBeWrittenBack) {
  // Blocks the folder, so the durable file counts as missing while writing one is impossible.
  write_text(home() / ".screenpipe", "a file where the folder should be");
  write_text(legacy_path(), LEGACY_STORE);
  auto state = load();
  EXPECT_EQ(state.machine_id, "from-legacy");
  EXPECT_EQ(state.last_synced_frames_id, 12);
  auto diagnostics = get_last_load_diagnostics();
  // Where the record came from and whether it was migrated are separate facts: the values are in
  // use, but the write failed, so migrated_from_legacy stays false and the reason goes to
  // migration_error.
  EXPECT_EQ(diagnostics.loaded_from, "legacy_store");
  EXPECT_FALSE(diagnostics.migrated_from_legacy);
  ASSERT_TRUE(diagnostics.migration_error.has_value());
  EXPECT_TRUE(diagnostics.migration_error->starts_with("Failed to create sync state directory"))
      << *diagnostics.migration_error;
  // A missing durable file is no load error, and a failed write back must not be reported as one.
  EXPECT_EQ(diagnostics.last_load_error, std::nullopt);
}

// A durable file that is there but cannot be read is the only record of this
// installation's progress: neither the legacy entry nor a default record is written over
// it, and the engine is told to run nothing from the default record it got instead.
TEST_F(SyncStateFileTest, UnreadableDurableFileIsReportedAndNeverWrittenOver) {
  const auto elsewhere = home() / "elsewhere.json";
  struct Case {
    const char* name;
    // Puts the unreadable thing at the given path. The folder above it already exists by then and
    // the path itself is free.
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      // A folder cannot be read as a file.
      {"folder", [](const auto& path) { std::filesystem::create_directories(path); }},
      // Read at start on the main thread: a FIFO must not hang it, a device not fill memory.
      {"FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"link to a device",
       [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); }},
      {"link to a valid state",
       [&](const auto& path) {
         write_text(elsewhere, FULL_STATE_FILE);
         std::filesystem::create_symlink(elsewhere, path);
       }},
  };
  // Present in each case, so a default record shows that load did not fall back to the legacy
  // entry.
  write_text(legacy_path(), LEGACY_STORE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, so the file behind the last link survives for the
    // check after the loop.
    std::filesystem::remove_all(state_path());
    std::filesystem::create_directories(state_path().parent_path());
    c.make(state_path());
    // Looks at the entry without following links. Otherwise a link replaced by a plain file with
    // the same content would go unnoticed.
    const auto before = std::filesystem::symlink_status(state_path()).type();
    auto state = load();
    EXPECT_TRUE(is_uuid_v4(state.machine_id));
    auto diagnostics = get_last_load_diagnostics();
    EXPECT_EQ(diagnostics.loaded_from, "default");
    ASSERT_TRUE(diagnostics.last_load_error.has_value());
    EXPECT_TRUE(diagnostics.last_load_error->starts_with(
        fmt::format("Failed to read sync state file {}: ", state_path().string())))
        << *diagnostics.last_load_error;
    // Kept apart from the diagnostics: this error tells the engine not to run, while
    // last_load_error only says what went wrong while reading.
    const auto held = held_state_file_error();
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(held->starts_with(
        fmt::format("Sync state file {} could not be read at start (", state_path().string())))
        << *held;

    auto saved = save(state);
    ASSERT_FALSE(saved);
    // The reason given at load time comes back unchanged; the save does not look for a new one of
    // its own.
    EXPECT_EQ(saved.error(), *held);
    // Still the same kind of entry after the load and the refused save: not moved aside, not
    // removed and not replaced.
    EXPECT_EQ(std::filesystem::symlink_status(state_path()).type(), before);
  }
  // Neither the load nor the save reached through the link to its target.
  EXPECT_EQ(read_text(elsewhere), FULL_STATE_FILE);

  // Once a load finds the file readable (or gone), it may be written again.
  std::filesystem::remove_all(state_path());
  std::filesystem::remove_all(legacy_path());
  // Removing the file does not lift the hold by itself; the next load decides again. The record it
  // returns is not needed.
  load();
  EXPECT_FALSE(held_state_file_error().has_value());
  EXPECT_TRUE(save(full_state()));
}

// The mirror's history makes the file grow without a bound: the cap of state files of fixed
// size does not apply. White space, which JSON allows anywhere, takes the file over it.
TEST_F(SyncStateFileTest, AStateLargerThanTheCapOfSmallStateFilesLoadsWhole) {
  // Saves first to get a valid document, which the next line then extends.
  ASSERT_TRUE(save(full_state()));
  // Appends as many blanks as the cap has bytes. Added to the document, they put the file over the
  // cap by exactly the document's length.
  std::ofstream(state_path(), std::ios::app) << std::string(fs::STATE_FILE_MAX_BYTES, ' ');
  // Shows that the reader for small state files refuses this size. If the cap were raised or
  // dropped, the load below would prove nothing.
  ASSERT_FALSE(fs::read_state_file(state_path())) << "the cap must be in force";
  // The padding is no part of the record, so it must equal the one that was saved.
  EXPECT_EQ(load(), full_state());
  EXPECT_FALSE(held_state_file_error().has_value());
}

TEST_F(SyncStateFileTest, WithoutAHomeTheLegacyStoreIsNotConsulted) {
  ::unsetenv("HOME");
  // Counts calls, as a reader that returns a usable record could otherwise be consulted and its
  // result dropped without notice.
  int store_reads = 0;
  auto state = load([&](std::string_view, std::string_view) -> Result<std::optional<Json>> {
    ++store_reads;
    // Offers a valid record, so the fresh id below shows that it was not used.
    return std::optional<Json>{*json::parse(R"({"machine_id":"from-legacy"})")};
  });
  EXPECT_EQ(store_reads, 0);
  EXPECT_TRUE(is_uuid_v4(state.machine_id));
  auto diagnostics = get_last_load_diagnostics();
  // With no home there is no path to report, so the field is empty and the reason is in
  // last_load_error.
  EXPECT_EQ(diagnostics.state_file_path, "");
  EXPECT_EQ(diagnostics.loaded_from, "default");
  EXPECT_EQ(diagnostics.last_load_error, "Could not resolve durable sync state path");
}

// A reader passed in by the test records the names it is asked for. They must stay as they are,
// since existing stores were written under them.
TEST_F(SyncStateFileTest, LegacyReaderIsAskedForTheNamedStoreAndKey) {
  std::string asked;
  auto state =
      load([&](std::string_view store, std::string_view key) -> Result<std::optional<Json>> {
        asked = fmt::format("{}#{}", store, key);
        // A reader that fails does not fail the load: the record becomes a fresh one, and the
        // reader's message is kept behind a prefix that names the step.
        return fail("store is locked");
      });
  EXPECT_EQ(asked, "sync-state.json#sync_state");
  EXPECT_TRUE(is_uuid_v4(state.machine_id));
  EXPECT_EQ(get_last_load_diagnostics().last_load_error,
            "Failed to open legacy sync store: store is locked");
}

// Uses a cell of its own and not LAST_LOAD_DIAGNOSTICS, which holds whatever the loads of other
// tests in the same process left behind.
TEST(LastLoadDiagnostics, SetReplacesAndGetCopies) {
  LoadDiagnosticsCell cell;
  // Before the first set, the cell must equal a default record, whose source is already given as
  // "default".
  EXPECT_EQ(cell.get(), LoadDiagnostics{});
  EXPECT_EQ(cell.get().loaded_from, "default");
  LoadDiagnostics diagnostics{"/p", "legacy_store", true, std::nullopt, "e"};
  cell.set(diagnostics);
  EXPECT_EQ(cell.get(), diagnostics);
}

}  // namespace
}  // namespace framewell::sync::state
