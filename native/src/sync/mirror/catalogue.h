// The fixed list of capture tables we mirror to the workspace server row by row: for each
// table, which columns are read, under which keys they are sent, how each value is cast and
// converted, which columns must exist, and how a row is identified and ordered.
//
// Every table and column name here is a compile-time checked identifier, so the query
// builders can write them into SQL text; nothing from outside ever takes their place.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "sqlite/connection.h"

namespace framewell::sync::mirror {

// How a row is identified and ordered, and what its cursor pair is.
enum class MirrorKeyKind : std::uint8_t {
  Id = 0,             // local_id; cursor (local_id, 0)
  FrameId = 1,        // local_frame_id; cursor (local_frame_id, 0)
  AudioChunkTag = 2,  // local_audio_chunk_id + local_tag_id; no cursor condition
  VisionTag = 3,      // local_vision_id + local_tag_id; no cursor condition
};

// How a column is cast in SQL and turned into JSON.
enum class MirrorValueKind : std::uint8_t {
  Integer = 0,      // CAST AS INTEGER, a JSON number
  IntegerHash = 1,  // CAST AS TEXT, the canonical decimal text of a 64-bit integer
  Real = 2,         // CAST AS REAL, a finite JSON number or null
  Text = 3,         // CAST AS TEXT, a JSON string
  Json = 4,         // CAST AS TEXT, the JSON value the text holds or null
  Bool = 5,         // CAST AS INTEGER, a JSON boolean
};

struct MirrorColumnSpec {
  sqlite::Identifier payload_key;    // key in the row's JSON, also the column alias
  sqlite::Identifier source_column;  // column of the capture table
  MirrorValueKind kind;
  bool required;  // the table is skipped while its source lacks this column
};

struct MirrorTableSpec {
  sqlite::Identifier name;                    // used in cursors, failed rows, batches and verdicts
  sqlite::Identifier source_table;            // the capture table that is read
  std::span<const MirrorColumnSpec> columns;  // in SELECT order
  MirrorKeyKind key_kind;
  bool small_batch;  // rows are large, so a round reads fewer of them
};

inline constexpr std::size_t MIRROR_TABLE_COUNT = 14;

// In the order tables are visited.
extern const std::array<MirrorTableSpec, MIRROR_TABLE_COUNT> MIRROR_TABLES;

// The catalogue entry of that name, or null.
const MirrorTableSpec* find_mirror_table(std::string_view name);

// True only for the tables whose rows have no cursor (`audio_tags`, `vision_tags`): their
// mirrored keys are remembered so that later fetches can skip them.
bool tracks_synced_row_keys(std::string_view table_name);

}  // namespace framewell::sync::mirror
