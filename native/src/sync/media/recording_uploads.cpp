#include "sync/media/recording_uploads.h"

#include <array>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/text/json.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "sync/db_reader/jobs.h"
#include "sync/media/paths.h"
#include "sync/media/probe.h"
#include "sync/types/media_records.h"

namespace framewell::sync::media_state {

namespace {

namespace stdfs = std::filesystem;
using recording_system_client::WorkspaceSync;
using types::LocalRecordingChunk;

constexpr std::array<std::string_view, 14> TRANSIENT_UPLOAD_STATUS_CODES{
    "408", "425", "429", "500", "501", "502", "503",
    "504", "505", "506", "507", "508", "510", "511"};
constexpr std::array<std::string_view, 3> EXPIRED_UPLOAD_MARKS{"SIGNED_UPLOAD_EXPIRED",
                                                               "status code: 403", "status 403"};
constexpr std::string_view AUTH_EXPIRED = "AUTH_EXPIRED";
constexpr std::string_view UPLOAD_KIND_LABEL = "Recording";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool refused_as_expired(std::string_view text) {
  for (std::string_view mark : EXPIRED_UPLOAD_MARKS)
    if (contains(text, mark)) return true;
  return false;
}

std::string chunk_label(const LocalRecordingChunk& chunk) {
  return fmt::format("{} recording chunk {}", types::to_text(chunk.kind), chunk.id);
}

// The shared fields of both request bodies.
template <typename Request>
Request request_for(const RecordingUploadRun& run, const LocalRecordingChunk& copy,
                    std::uint64_t size, const std::string& sha256) {
  Request request;
  request.user_id = run.user_id;
  request.device_id = std::string(strings::trim(run.device_id));
  request.kind = types::RecordingChunkKind::Video;
  request.local_chunk_id = copy.id;
  request.session_id = copy.session_id;
  request.capture_start_relative_ms = copy.capture_start_relative_ms;
  request.size_bytes = size;
  request.sha256 = sha256;
  request.time_start = copy.time_start;
  request.time_end = copy.time_end;
  request.duration = copy.duration;
  request.fps = copy.fps;
  request.device_name = copy.device_name;
  request.content_type = copy.content_type;
  request.coordinate_metadata = copy.coordinate_metadata;
  return request;
}

http_client::Request json_post(const WorkspaceSync& client, std::string_view path,
                               std::string_view access_token, const json::OrderedJson& body,
                               std::stop_token stop) {
  http_client::Request request = client.authenticated_post(client.endpoint_url(path), access_token);
  request.with_header("Content-Type", "application/json")
      .with_body(json::dump_compact(body))
      .with_cancel(std::move(stop));
  return request;
}

struct PhaseState {
  RecordingUploadState state;
  bool changed = false;
  std::optional<std::string> last_error;
};

// Steps 4 to 8 of one chunk: the checks before its upload. A failure is recorded against
// the chunk and ends it.
struct Prepared {
  LocalRecordingChunk copy;
  stdfs::path path;
  std::uint64_t size = 0;
  std::string sha256;
};

std::optional<Prepared> prepare_chunk(const RecordingPhaseContext& context, PhaseState& phase,
                                      const LocalRecordingChunk& chunk, stdfs::path path) {
  auto record = [&](const LocalRecordingChunk& entry_source, std::string message) {
    phase.last_error = message;
    phase.state.ensure_entry(entry_source);
    phase.state.mark_failed(chunk.kind, chunk.id, std::move(message));
    phase.changed = true;
    return std::nullopt;
  };
  const std::string_view kind = types::to_text(chunk.kind);

  std::optional<std::uint64_t> size = chunk.size_bytes;
  if (!size) {
    std::error_code error;
    const auto length = stdfs::file_size(path, error);
    if (!error) size = length;
  }
  if (!size || *size == 0)
    return record(chunk,
                  fmt::format("Missing file size for {} recording chunk {}", kind, chunk.id));

  auto sha256 = resolve_file_sha256(path, chunk.sha256);
  if (!sha256)
    return record(chunk, fmt::format("Missing SHA-256 for {} recording chunk {}", kind, chunk.id));
  if (!chunk.time_start || !chunk.time_end)
    return record(chunk,
                  fmt::format("Missing timing metadata for {} recording chunk {}", kind, chunk.id));

  Prepared prepared{chunk, path, *size, *sha256};
  prepared.copy.file_path = json::to_valid_utf8(path.string());
  prepared.copy.size_bytes = *size;
  prepared.copy.sha256 = *sha256;
  prepared.copy.content_type = resolve_recording_content_type(chunk, path);

  auto probed = probe_video_metadata(context.ffprobe, path);
  if (!probed)
    return record(prepared.copy, fmt::format("Video recording chunk {} failed media validation: {}",
                                             chunk.id, probed.error()));
  apply_probed_video_metadata(prepared.copy, *probed);
  return prepared;
}

Result<void> save_recording_upload_state(const RecordingUploadState& state) {
  if (auto saved = state.save(); !saved)
    return fail("Failed to persist recording upload state: {}", saved.error());
  return {};
}

}  // namespace

Result<std::optional<std::string>> run_recording_uploads(const RecordingPhaseContext& context,
                                                         const WorkspaceSync& client,
                                                         const RecordingUploadRun& run) {
  std::unique_lock upload_state(context.upload_state_lock);
  const std::string machine_snapshot = context.machine_id();

  Result<std::vector<LocalRecordingChunk>> chunks = fail("");
  try {
    chunks = db_reader::recording_chunks_job(run.last_synced_frames_id,
                                             run.last_synced_transcriptions_id,
                                             run.last_synced_video_chunk_metadata_id)
                 .get();
  } catch (const std::exception& error) {
    return fail("Spawn blocking failed: {}", error.what());
  }
  if (!chunks) return fail(std::move(chunks.error()));
  std::erase_if(*chunks, [](const LocalRecordingChunk& chunk) {
    return chunk.kind != types::RecordingChunkKind::Video;
  });
  if (!chunks->empty() && strings::trim(run.device_id).empty())
    return fail("Cannot upload recording chunks before device registration");

  PhaseState phase;
  auto loaded = RecordingUploadState::load();
  if (!loaded) return fail(std::move(loaded.error()));
  phase.state = std::move(*loaded);
  phase.changed = std::erase_if(phase.state.uploads, [](const auto& entry) {
                    return entry.second.kind == types::RecordingChunkKind::Audio;
                  }) > 0;

  for (const LocalRecordingChunk& chunk : *chunks) {
    RecordingUploadState& state = phase.state;
    if (!state.should_upload(chunk)) continue;
    const std::string label = chunk_label(chunk);
    auto path = validate_managed_upload_path(chunk.file_path, label);
    if (!path) {
      if (is_missing_upload_source_error(path.error())) {
        state.ensure_entry(chunk);
        state.mark_local_file_deleted(chunk.kind, chunk.id);
        phase.changed = true;
      } else if (state.can_retry(chunk.kind, chunk.id, RECORDING_UPLOAD_RETRY_LIMIT)) {
        phase.last_error = path.error();
        state.ensure_entry(chunk);
        state.mark_failed(chunk.kind, chunk.id, path.error());
        phase.changed = true;
      }
      continue;
    }
    if (!state.can_retry(chunk.kind, chunk.id, RECORDING_UPLOAD_RETRY_LIMIT)) continue;

    auto prepared = prepare_chunk(context, phase, chunk, *path);
    if (!prepared) continue;

    state.begin_upload(prepared->copy);
    phase.changed = true;
    if (auto saved = save_recording_upload_state(state); !saved) return fail(saved.error());

    upload_state.unlock();
    Result<std::string> outcome =
        upload_recording_chunk(client, run, prepared->copy, prepared->path, prepared->size,
                               prepared->sha256, context.stop);
    upload_state.lock();

    if (context.machine_id() != machine_snapshot)
      return fail("Capture database changed during upload");
    // Unreadable now, the file keeps this chunk as uploading: the next pass tries it again.
    auto reloaded = RecordingUploadState::load();
    if (!reloaded) return fail(std::move(reloaded.error()));
    phase.state = std::move(*reloaded);
    phase.state.ensure_entry(prepared->copy);

    bool transient = false;
    if (!outcome) {
      std::string failure = std::move(outcome.error());
      if (failure.starts_with(AUTH_EXPIRED)) {
        phase.state.defer_upload(chunk.kind, chunk.id, failure);
        if (auto saved = save_recording_upload_state(phase.state); !saved)
          return fail(saved.error());
        return fail(std::move(failure));
      }
      phase.last_error = failure;
      transient = is_transient_upload_error(failure);
      if (transient) {
        phase.state.defer_upload(chunk.kind, chunk.id, std::move(failure));
      } else {
        phase.state.mark_failed(chunk.kind, chunk.id, std::move(failure));
      }
    } else {
      phase.state.mark_uploaded(chunk.kind, chunk.id, std::move(*outcome));
    }
    if (auto saved = save_recording_upload_state(phase.state); !saved) return fail(saved.error());
    if (transient) break;
  }

  if (phase.changed) {
    if (auto saved = save_recording_upload_state(phase.state); !saved) return fail(saved.error());
  }
  context.store_aggregate(phase.state.aggregate());
  return std::move(phase.last_error);
}

Result<std::string> upload_recording_chunk(const WorkspaceSync& client,
                                           const RecordingUploadRun& run,
                                           const LocalRecordingChunk& upload_copy,
                                           const stdfs::path& canonical_path, std::uint64_t size,
                                           const std::string& sha256, std::stop_token stop) {
  auto path = validate_managed_upload_path(canonical_path.string(), chunk_label(upload_copy));
  if (!path) return fail(std::move(path.error()));

  auto url_request = request_for<types::RecordingUploadUrlRequest>(run, upload_copy, size, sha256);
  const json::OrderedJson url_body = types::to_json_value(url_request);
  bool retried_expired = false;
  for (;;) {
    auto reply =
        client.client().send(json_post(client, recording_system_client::kRecordingUploadUrlPath,
                                       run.access_token, url_body, stop));
    if (!reply)
      return fail("Network error requesting recording upload URL: {}", reply.error().message);
    auto accepted = WorkspaceSync::require_success_response(std::move(*reply),
                                                            "Recording upload URL request failed");
    if (!accepted) return fail(std::move(accepted.error()));
    auto body = accepted->text();
    if (!body) return fail("Failed to parse recording upload URL response: {}", body.error());
    auto target = types::parse_recording_upload_url_response(*body);
    if (!target) return fail("Failed to parse recording upload URL response: {}", target.error());

    auto uploaded =
        client.upload_file_to_signed_url(target->upload_url, *path, upload_copy.content_type,
                                         UPLOAD_KIND_LABEL, target->upload_headers);
    if (!uploaded) {
      if (!retried_expired && refused_as_expired(uploaded.error())) {
        retried_expired = true;
        continue;
      }
      return fail(std::move(uploaded.error()));
    }

    auto complete =
        request_for<types::RecordingUploadCompleteRequest>(run, upload_copy, size, sha256);
    complete.cursor_trace = upload_copy.cursor_trace;
    complete.object_key = target->object_key;
    auto completed =
        client.client().send(json_post(client, recording_system_client::kRecordingCompletePath,
                                       run.access_token, types::to_json_value(complete), stop));
    if (!completed)
      return fail("Network error completing recording upload: {}", completed.error().message);
    auto confirmed = WorkspaceSync::require_success_response(std::move(*completed),
                                                             "Recording upload completion failed");
    if (!confirmed) return fail(std::move(confirmed.error()));
    return target->object_key;
  }
}

Result<stdfs::path> validate_managed_upload_path(std::string_view path, std::string_view label) {
  const std::string_view trimmed = strings::trim(path);
  if (trimmed.empty()) return fail("Missing source path for {}", label);
  auto home = fs::home_dir();
  if (!home) return fail("Could not determine home directory");
  std::error_code error;
  const stdfs::path root = stdfs::canonical(*home / ".screenpipe", error);
  if (error)
    return fail("Failed to validate managed .screenpipe directory for {}: {} (os error {})", label,
                error.message(), error.value());
  const stdfs::path resolved = stdfs::canonical(stdfs::path(std::string(trimmed)), error);
  if (error)
    return fail("Failed to validate upload source for {}: {} (os error {})", label, error.message(),
                error.value());
  if (!lies_inside(resolved, root))
    return fail("Refusing to upload {} outside managed .screenpipe directory", label);
  if (!stdfs::is_regular_file(resolved, error))
    return fail("Refusing to upload non-file source for {}", label);
  return resolved;
}

bool is_missing_upload_source_error(std::string_view text) {
  const std::string lower = strings::to_ascii_lower(text);
  return contains(lower, "no such file or directory") || contains(lower, "os error 2");
}

bool is_transient_upload_error(std::string_view text) {
  if (refused_as_expired(text)) return true;
  const std::string lower = strings::to_ascii_lower(text);
  for (std::string_view mark :
       {"network error", "timed out", "timeout", "temporarily unavailable", "too many requests"})
    if (contains(lower, mark)) return true;
  for (std::string_view code : TRANSIENT_UPLOAD_STATUS_CODES) {
    if (contains(lower, fmt::format("({}", code)) ||
        contains(lower, fmt::format("status {}", code)) ||
        contains(lower, fmt::format("status code: {}", code)))
      return true;
  }
  return false;
}

std::optional<std::string> resolve_file_sha256(const stdfs::path& path,
                                               const std::optional<std::string>& known) {
  if (known && !strings::trim(*known).empty()) return known;
  auto hashed = read_file_sha256(path);
  if (!hashed) return std::nullopt;
  return std::move(*hashed);
}

std::optional<std::string> resolve_recording_content_type(const LocalRecordingChunk& chunk,
                                                          const stdfs::path& path) {
  if (chunk.content_type) {
    const std::string_view trimmed = strings::trim(*chunk.content_type);
    if (!trimmed.empty()) return strings::to_ascii_lower(trimmed);
  }
  std::string extension = path.extension().string();
  if (extension.empty() || !utf8::is_valid(extension)) return std::nullopt;
  extension = strings::to_ascii_lower(extension.substr(1));
  if (extension == "mp4" || extension == "m4v") return "video/mp4";
  if (extension == "mov" || extension == "qt") return "video/quicktime";
  if (extension == "webm") return "video/webm";
  if (extension == "mkv") return "video/x-matroska";
  return std::nullopt;
}

}  // namespace framewell::sync::media_state
