// Which video and audio chunk files may be uploaded: a chunk whose recording is finished
// and whose describing rows the workspace server has already confirmed. The readiness
// test of a video chunk is shared with the chunk metadata of the pending batch, so a
// chunk is described and uploaded under the same rule.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sqlite/connection.h"
#include "sync/types/capture_rows.h"

namespace framewell::sync::db_reader {

// A chunk without a newer chunk of its stream counts as closed once its last frame is
// this old.
inline constexpr std::int64_t CHUNK_IDLE_SECONDS = 30;

// SQL condition: the video chunk named `alias` is finished, judged against the confirmed
// frames bound `frame_bound` (a parameter such as "?1"). Never fails; failed probes count
// as absent columns.
std::string video_chunk_ready_condition(const sqlite::Connection& connection,
                                        sqlite::Identifier alias, sqlite::Placeholder frame_bound);

// Identity of a chunk's stream as two SQL expressions, each NULL when unknown: (device,
// display) for video, (device, input flag) for audio.
std::pair<std::string, std::string> video_stream_identity_sql(const sqlite::Connection& connection,
                                                              sqlite::Identifier alias);
std::pair<std::string, std::string> audio_stream_identity_sql(const sqlite::Connection& connection,
                                                              sqlite::Identifier alias);

// Finished chunks, ascending id (a video chunk before an audio chunk of the same id):
// video chunks at or below `video_chunk_bound` that are ready against `frame_bound`, and
// closed audio chunks with no transcription above `transcription_bound`. No partial list.
Result<std::vector<types::LocalRecordingChunk>> fetch_eligible_chunks_with_conn(
    const sqlite::Connection& connection, std::int64_t frame_bound,
    std::int64_t transcription_bound, std::int64_t video_chunk_bound);

// Columns 12 to 21 of a chunk statement's current row.
Result<types::RecordingCoordinateMetadata> read_recording_coordinate_metadata(
    const sqlite::Statement& row);

}  // namespace framewell::sync::db_reader
