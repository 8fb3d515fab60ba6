// The SQL conditions that decide which rows of a mirrored table are still to be sent: the
// WHERE text after a table's cursor, the update-time cursor of `memories`, the "closed"
// test of video and audio chunks (a chunk goes out only once the capture engine has
// finished it, and never ahead of an earlier chunk that is still open), and the exclusion
// of rows already mirrored or failed through a temporary table of the connection.
//
// Every builder probes the capture database's schema first and adapts to it: a missing
// column becomes the literal NULL, and alternative spellings are tried in a fixed order.
// Nothing is cached, so a schema change between fetches is always seen. Only constant
// identifiers and 64-bit numbers are ever written into the SQL text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "sqlite/connection.h"
#include "sync/mirror/catalogue.h"
#include "sync/types/mirror_records.h"

namespace framewell::sync::mirror {

// Candidate columns, each list tried in order.
inline constexpr std::array<sqlite::Identifier, 4> CHUNK_END_TIME_COLUMNS = {
    "end_time", "end_timestamp", "end_ts", "ended_at"};
inline constexpr std::array<sqlite::Identifier, 8> VIDEO_CHUNK_STREAM_COLUMNS = {
    "device_name", "device",      "display_id", "display_name",
    "ruvuze_id",   "ruvuze_name", "monitor_id", "monitor_name"};
inline constexpr std::array<sqlite::Identifier, 2> FIRST_FRAME_DEVICE_COLUMNS = {"device_name",
                                                                                 "device"};
inline constexpr std::array<sqlite::Identifier, 6> FIRST_FRAME_DISPLAY_COLUMNS = {
    "display_id", "display_name", "ruvuze_id", "ruvuze_name", "monitor_id", "monitor_name"};
inline constexpr std::array<sqlite::Identifier, 5> AUDIO_CHUNK_DEVICE_COLUMNS = {
    "device_name", "device", "audio_device_name", "audio_device_id", "input_device"};
inline constexpr std::array<sqlite::Identifier, 2> AUDIO_CHUNK_INPUT_FLAG_COLUMNS = {
    "is_input_device", "is_input"};

// The connection-private table of (primary, secondary) pairs a fetch or count skips.
inline constexpr sqlite::Identifier MIRROR_KEY_EXCLUSIONS_TABLE = "__velto_mirror_key_exclusions";

// Whether `table` has a column of exactly that name (case-sensitive).
Result<bool> has_column(const sqlite::Connection& connection, sqlite::Identifier table,
                        sqlite::Identifier column);

// The WHERE text of the table's pending rows. `synced_row_keys` and `failed_rows` are the
// table's lists from the persisted state; only `memories` and the two composite-key tables
// use them. An exclusion clause stays valid only until the next one is built on the same
// connection, so run the query right after building it.
Result<std::string> pending_where_clause(const sqlite::Connection& connection,
                                         const MirrorTableSpec& table_entry,
                                         const types::MirrorCursorState& cursor,
                                         std::span<const types::MirrorRowKey> synced_row_keys,
                                         std::span<const types::MirrorFailedRow> failed_rows);

// The update time of a `memories` row in microseconds since 1970 (0 when unreadable); none
// for any other table or when the source has neither `updated_at` nor `created_at`.
Result<std::optional<std::string>> memories_updated_cursor_expr(
    const sqlite::Connection& connection, const MirrorTableSpec& table_entry);

// The condition that the chunk row named by `alias` is finished; none for tables other
// than `video_chunks` and `audio_chunks`.
Result<std::optional<std::string>> media_chunk_closed_condition(
    const sqlite::Connection& connection, std::string_view table_name, sqlite::Identifier alias);

// Two SQL expressions that together identify the stream (device, display) a chunk belongs to.
Result<std::pair<std::string, std::string>> video_stream_identity_sql(
    const sqlite::Connection& connection, sqlite::Identifier alias);
Result<std::pair<std::string, std::string>> audio_stream_identity_sql(
    const sqlite::Connection& connection, sqlite::Identifier alias);

// Fills the exclusion table with the pairs of the synced keys and failed rows and returns a
// NOT EXISTS clause over it; none (table untouched) when there is nothing to exclude.
Result<std::optional<std::string>> tracked_key_exclusion_clause(
    const sqlite::Connection& connection, const MirrorTableSpec& table_entry,
    std::span<const types::MirrorRowKey> synced_row_keys,
    std::span<const types::MirrorFailedRow> failed_rows);

// The (primary, secondary) pair a key stands for by key kind; none when an id is missing.
std::optional<std::pair<std::int64_t, std::int64_t>> exclusion_pair(MirrorKeyKind kind,
                                                                    const types::MirrorRowKey& key);

}  // namespace framewell::sync::mirror
