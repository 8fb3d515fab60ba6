#include "sync/mirror/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/mirror/rows.h"

namespace framewell::sync::mirror {
namespace {

struct TableShape {
  const char* name;
  MirrorKeyKind key_kind;
  bool small_batch;
  std::size_t columns;
  std::vector<std::string> required_sources;
};

const TableShape kShapes[] = {
    {"recording_gaps",
     MirrorKeyKind::Id,
     false,
     8,
     {"id", "session_id", "display_id", "capture_start_relative_ms", "duration", "time_start",
      "time_end"}},
    {"frames", MirrorKeyKind::Id, false, 26, {"id"}},
    {"ocr_text", MirrorKeyKind::FrameId, false, 10, {"frame_id"}},
    {"audio_transcriptions", MirrorKeyKind::Id, false, 14, {"id"}},
    {"video_chunks", MirrorKeyKind::Id, false, 8, {"id"}},
    {"audio_chunks", MirrorKeyKind::Id, false, 6, {"id"}},
    {"speakers", MirrorKeyKind::Id, false, 5, {"id"}},
    {"meetings", MirrorKeyKind::Id, false, 9, {"id"}},
    {"elements", MirrorKeyKind::Id, true, 14, {"id"}},
    {"ui_events", MirrorKeyKind::Id, false, 28, {"id"}},
    {"memories", MirrorKeyKind::Id, false, 9, {"id"}},
    {"tags", MirrorKeyKind::Id, false, 3, {"id"}},
    {"audio_tags", MirrorKeyKind::AudioChunkTag, false, 2, {"audio_chunk_id", "tag_id"}},
    {"vision_tags", MirrorKeyKind::VisionTag, false, 2, {"vision_id", "tag_id"}},
};

TEST(MirrorCatalogue, ListsTheFourteenTablesInVisitingOrder) {
  ASSERT_EQ(MIRROR_TABLES.size(), std::size(kShapes));
  std::size_t total_columns = 0;
  for (std::size_t i = 0; i < MIRROR_TABLES.size(); ++i) {
    const MirrorTableSpec& table_entry = MIRROR_TABLES[i];
    const TableShape& shape = kShapes[i];
    SCOPED_TRACE(shape.name);
    EXPECT_EQ(table_entry.name.text(), shape.name);
    EXPECT_EQ(table_entry.source_table.text(), shape.name);
    EXPECT_EQ(table_entry.key_kind, shape.key_kind);
    EXPECT_EQ(table_entry.small_batch, shape.small_batch);
    EXPECT_EQ(table_entry.columns.size(), shape.columns);
    std::vector<std::string> required;
    for (const auto& column : table_entry.columns) {
      EXPECT_TRUE(sqlite::is_plain_identifier(column.payload_key.text()));
      EXPECT_TRUE(sqlite::is_plain_identifier(column.source_column.text()));
      if (column.required) required.emplace_back(column.source_column.text());
    }
    EXPECT_EQ(required, shape.required_sources);
    EXPECT_EQ(find_mirror_table(shape.name), &table_entry);
    total_columns += table_entry.columns.size();
  }
  EXPECT_EQ(total_columns, 144u);
  EXPECT_EQ(find_mirror_table("sqlite_master"), nullptr);
}

TEST(MirrorCatalogue, RenamedColumnsAndHashColumns) {
  struct Case {
    const char* table;
    const char* payload_key;
    const char* source_column;
    MirrorValueKind kind;
  };
  const Case cases[] = {
      {"frames", "local_id", "id", MirrorValueKind::Integer},
      {"frames", "content_hash", "content_hash", MirrorValueKind::IntegerHash},
      {"frames", "simhash", "simhash", MirrorValueKind::IntegerHash},
      {"frames", "focused", "focused", MirrorValueKind::Bool},
      {"recording_gaps", "cause_details", "cause_details", MirrorValueKind::Json},
      {"ocr_text", "local_frame_id", "frame_id", MirrorValueKind::Integer},
      {"audio_transcriptions", "local_audio_chunk_id", "audio_chunk_id", MirrorValueKind::Integer},
      {"elements", "local_parent_id", "parent_id", MirrorValueKind::Integer},
      {"elements", "confidence", "confidence", MirrorValueKind::Real},
      {"ui_events", "local_frame_id", "frame_id", MirrorValueKind::Integer},
      {"memories", "local_frame_id", "frame_id", MirrorValueKind::Integer},
      {"speakers", "metadata", "metadata", MirrorValueKind::Text},
      {"vision_tags", "local_vision_id", "vision_id", MirrorValueKind::Integer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.payload_key);
    const MirrorTableSpec* table_entry = find_mirror_table(c.table);
    ASSERT_NE(table_entry, nullptr);
    const MirrorColumnSpec* found = nullptr;
    for (const auto& column : table_entry->columns) {
      if (column.payload_key.text() == c.payload_key) found = &column;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->source_column.text(), c.source_column);
    EXPECT_EQ(found->kind, c.kind);
  }
}

TEST(MirrorCatalogue, OnlyCompositeKeyTablesRememberSyncedKeys) {
  struct Case {
    const char* table;
    bool tracks;
  };
  const Case cases[] = {{"audio_tags", true}, {"vision_tags", true}, {"ocr_text", false},
                        {"frames", false},    {"memories", false},   {"not_a_table", false},
                        {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(tracks_synced_row_keys(c.table), c.tracks);
  }
}

TEST(MirrorRow, PayloadWithOwnerStampsACopy) {
  MirrorRow row;
  row.payload = {{"local_id", 4}, {"user_id", "someone-else"}, {"device_id", 9}};
  const json::Json stamped = row.payload_with_owner("user-1", "device-1");
  EXPECT_EQ(stamped,
            json::Json({{"local_id", 4}, {"user_id", "user-1"}, {"device_id", "device-1"}}));
  EXPECT_EQ(row.payload["user_id"], "someone-else");

  row.payload = json::Json::array({1, 2});
  EXPECT_EQ(row.payload_with_owner("user-1", "device-1"), json::Json::array({1, 2}));
}

TEST(MirrorRow, IntegerHashTextIsCanonicalDecimalOrNothing) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"-5", "-5"},
      {"  0042 ", "42"},
      {"+0042", "42"},
      {"\xC2\xA0"
       "17\xE2\x80\x83",
       "17"},  // no-break space, em space
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-4", std::nullopt},
      {"4 2", std::nullopt},
      {"1.0", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonical_integer_hash(c.text), c.expected);
  }
}

}  // namespace
}  // namespace framewell::sync::mirror
