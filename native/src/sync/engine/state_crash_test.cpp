// The sync state's save survives a crash at any moment: the file is always one whole state.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/text/json.h"
#include "support/kill_while_rewriting.h"
#include "support/temp_home.h"
#include "sync/engine/state.h"

namespace framewell::sync {
namespace {

using support::kill_while_rewriting;
using support::read_text;

// Builds the same record for the same number, so a reader can rebuild the expected bytes from the
// number alone. The machine id is fixed because a default one is random. The error text and the
// row count change the file's length: version 41 gives 41 letters and one failed row.
state::PersistedSyncState numbered_state(std::uint64_t version) {
  state::PersistedSyncState state;
  state.machine_id = "5f0c3a52-3c7e-4c55-9d3c-2b3b5e1f7a10";
  state.last_synced_frames_id = static_cast<std::int64_t>(version);
  state.recording_upload_uploaded_bytes = version * 1000003;
  state.last_media_upload_error = std::string(version % 5000, 'e');
  for (std::uint64_t row = 0; row < version % 40; ++row) {
    state.mirror_failed_rows["frames"].push_back(types::MirrorFailedRow{
        types::MirrorRowKey{.local_id = static_cast<std::int64_t>(row)}, 1, "failed"});
  }
  return state;
}

std::string state_file_bytes(std::uint64_t version) {
  return json::dump_pretty(types::to_json_value(numbered_state(version)));
}

// Accepts a text only when it equals, byte for byte, the state rebuilt from its own
// last_synced_frames_id. A mix of two saves therefore gives nothing, even if it parses. The
// default of -1 makes a missing id count as not whole.
std::optional<std::uint64_t> whole_state_version(const std::string& text) {
  auto document = json::parse(text);
  if (!document || !document->is_object()) return std::nullopt;
  auto frames = document->value("last_synced_frames_id", std::int64_t{-1});
  if (frames < 0) return std::nullopt;
  auto version = static_cast<std::uint64_t>(frames);
  if (text != state_file_bytes(version)) return std::nullopt;
  return version;
}

class SyncStateCrashTest : public support::TempHomeTest {};

TEST_F(SyncStateCrashTest, SyncStateSaveSurvivesSigkillAtAnyMoment) {
  // Puts version 0 in place first, so a whole state exists before the first kill.
  ASSERT_TRUE(state::save(numbered_state(0)).has_value());
  auto path = *state::sync_state_path();
  constexpr int KILLS = 100;
  auto outcome = kill_while_rewriting(
      KILLS, path,
      [](std::uint64_t version) { return state::save(numbered_state(version)).has_value(); },
      whole_state_version);
  // Kills that land between writes prove little, so more than 50 of the 100 must interrupt one.
  EXPECT_GT(outcome.kills_during_writes, KILLS / 2);
  RecordProperty("leftover_temporary_files", outcome.leftover_temporary_files);
  // Leftover temporary files never stand in for the state: it still loads from its file.
  auto loaded = state::load();
  EXPECT_EQ(state::get_last_load_diagnostics().loaded_from, "durable_file");
  EXPECT_EQ(state_file_bytes(static_cast<std::uint64_t>(loaded.last_synced_frames_id)),
            read_text(path));
}

}  // namespace
}  // namespace framewell::sync
