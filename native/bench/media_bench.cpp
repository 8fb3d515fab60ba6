// Media uploads and storage cleanup.
//
// Upload: a 200 MB chunk's signed upload to a loopback storage that discards what it
// receives, against a plain libcurl PUT of the same file in the same run. Target: at least
// 90% of the plain PUT's throughput, and peak memory growth under 16 MB (the file is
// streamed, never held).
//
// Cleanup: a home with 10,000 confirmed chunk files. With nothing to delete a pass hashes no
// file; deleting 1,000 confirmed 4 MB files hashes them at no less than 80% of sha256sum's
// throughput on the same files.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/capture_db.h"
#include "support/temp_home.h"
#include "sync/cleanup/pass.h"
#include "sync/db_reader/access.h"
#include "sync/db_reader/counts.h"
#include "sync/media/upload_state.h"
#include "sync/recording_system_client/client.h"

namespace {

namespace stdfs = std::filesystem;
namespace cleanup = framewell::sync::cleanup;
namespace media_state = framewell::sync::media_state;

constexpr std::size_t UPLOAD_BYTES = 200'000'000;

// Resets the peak resident size, so the next reading shows the peak from now on.
std::uint64_t reset_peak_kib() {
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}
std::uint64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

struct DiscardingStorage {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<std::uint64_t> received{0};

  DiscardingStorage() {
    server.Put(".*", [this](const httplib::Request&, httplib::Response& response,
                            const httplib::ContentReader& reader) {
      reader([this](const char*, std::size_t length) {
        received += length;
        return true;
      });
      response.status = 200;
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DiscardingStorage() {
    server.stop();
    thread.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/storage/obj", port); }
};

struct UploadFixture {
  stdfs::path file = stdfs::temp_directory_path() / "velto-bench-upload.mp4";
  DiscardingStorage storage;
  UploadFixture() {
    if (stdfs::exists(file) && stdfs::file_size(file) == UPLOAD_BYTES) return;
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\x5a');
    for (std::size_t written = 0; written < UPLOAD_BYTES; written += block.size())
      out.write(block.data(),
                static_cast<std::streamsize>(std::min(block.size(), UPLOAD_BYTES - written)));
  }
};

UploadFixture& upload_fixture() {
  static UploadFixture fixture;
  return fixture;
}

void BM_SignedRecordingUpload(benchmark::State& state) {
  auto& fixture = upload_fixture();
  auto client =
      *framewell::sync::recording_system_client::WorkspaceSync::create("http://127.0.0.1:1", "k");
  std::uint64_t growth = 0;
  for (auto _ : state) {
    const std::uint64_t baseline = reset_peak_kib();
    auto uploaded = client.upload_file_to_signed_url(fixture.storage.url(), fixture.file,
                                                     "video/mp4", "Recording", {});
    if (!uploaded) state.SkipWithError(uploaded.error().c_str());
    const std::uint64_t peak = peak_kib();
    growth = std::max(growth, peak > baseline ? peak - baseline : 0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * UPLOAD_BYTES));
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_SignedRecordingUpload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

std::size_t read_file(char* buffer, std::size_t size, std::size_t count, void* stream) {
  return std::fread(buffer, size, count, static_cast<std::FILE*>(stream));
}

void BM_PlainCurlPut(benchmark::State& state) {
  auto& fixture = upload_fixture();
  for (auto _ : state) {
    std::FILE* file = std::fopen(fixture.file.c_str(), "rb");
    CURL* curl = curl_easy_init();
    const std::string url = fixture.storage.url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_file);
    curl_easy_setopt(curl, CURLOPT_READDATA, file);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(UPLOAD_BYTES));
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("PUT failed");
    curl_easy_cleanup(curl);
    std::fclose(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * UPLOAD_BYTES));
}
BENCHMARK(BM_PlainCurlPut)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- cleanup ----------------------------------------------------------------------------

constexpr int CHUNKS = 10'000;
constexpr int DELETED = 1'000;
constexpr std::size_t CHUNK_BYTES = 4 << 20;

// 10,000 confirmed chunks whose frames are a day old; the first `large` are 4 MB files,
// the rest one byte each.
struct CleanupHome {
  framewell::support::TempHome home;
  std::vector<stdfs::path> files;
  media_state::RecordingUploadState state;
  framewell::sync::types::PersistedSyncState persisted;

  explicit CleanupHome(int large) {
    auto db = framewell::support::CaptureDb::create(home.path());
    const stdfs::path data = home.path() / ".screenpipe" / "data";
    stdfs::create_directories(data);
    const std::string big(CHUNK_BYTES, 'v');
    db.exec("BEGIN");
    for (int id = 1; id <= CHUNKS; ++id) {
      const stdfs::path file = data / fmt::format("v{}.mp4", id);
      std::string bytes = id <= large ? big : std::string(1, 'v');
      bytes[0] = static_cast<char>(id);
      std::ofstream(file, std::ios::binary) << bytes;
      files.push_back(file);
      db.add_video_chunk({.id = id, .file_path = file.string()});
      db.add_frame({.id = id,
                    .video_chunk_id = id,
                    .timestamp = framewell::support::timestamp_ago(std::chrono::hours(24))});
      state.mark_uploaded(media_state::RecordingChunkKind::Video, id, "obj");
      auto& entry = state.uploads.at(fmt::format("video:{}", id));
      entry.size_bytes = bytes.size();
      entry.sha256 = *media_state::read_file_sha256(file);
    }
    db.exec("COMMIT");
    db.close();
    persisted.local_db_fingerprint = *framewell::sync::db_reader::local_db_fingerprint();
    const auto ids = *framewell::sync::db_reader::max_local_ids();
    persisted.last_synced_frames_id = ids.max_frame_id;
    persisted.last_synced_video_chunk_metadata_id = ids.max_video_chunk_id;
  }

  framewell::Result<cleanup::CleanupRunResult> run(std::uint32_t retention_days) {
    auto connection = *cleanup::open_db_rw();
    cleanup::CleanupInputs inputs;
    inputs.persisted = persisted;
    inputs.retention_days = retention_days;
    inputs.upload_state = state;
    return cleanup::run_cleanup(connection, inputs);
  }
};

void BM_CleanupPassWithNothingToDelete(benchmark::State& state) {
  CleanupHome home(0);
  for (auto _ : state) {
    // A week's retention: every chunk is a day old, so none is a candidate.
    auto result = home.run(7);
    if (!result || result->files_deleted != 0) state.SkipWithError("unexpected deletion");
  }
}
BENCHMARK(BM_CleanupPassWithNothingToDelete)->Unit(benchmark::kMillisecond)->Iterations(5);

// Confirming 1,000 4 MB files (the hashing) against sha256sum over the same files.
void BM_CleanupDeletes1000ConfirmedFiles(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    CleanupHome home(DELETED);
    // Only the large files are old enough: the small ones get a fresh frame.
    {
      auto connection = *cleanup::open_db_rw();
      (void)connection.execute_batch(fmt::format(
          "UPDATE frames SET timestamp = '2999-01-01T00:00:00+00:00' WHERE id > {}", DELETED));
    }
    std::string list;
    for (int i = 0; i < DELETED; ++i) list += " '" + home.files[i].string() + "'";
    const auto sum_started = std::chrono::steady_clock::now();
    (void)std::system(("sha256sum" + list + " > /dev/null").c_str());
    const double sum_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sum_started).count();
    state.ResumeTiming();

    const auto started = std::chrono::steady_clock::now();
    auto result = home.run(0);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!result || result->files_deleted != DELETED) state.SkipWithError("wrong deletion count");
    state.counters["sha256sum_s"] = sum_seconds;
    state.counters["cleanup_s"] = seconds;
    state.counters["relative_throughput"] = sum_seconds / seconds;
  }
}
BENCHMARK(BM_CleanupDeletes1000ConfirmedFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
