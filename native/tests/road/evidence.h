// What the road tests compare: what the stand-in engine left in its database and on disk,
// what the server received, and where the program keeps what it wrote about itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/env_readers.h"
#include "support/workspace_model.h"

namespace framewell::road {

// The rows of the engine's database that the server must end up with.
struct LocalCapture {
  std::set<std::int64_t> frames;
  // The frames with a usable text (full text, accessibility text or OCR text that is not
  // blank): each one's useful-text row must reach the server too.
  std::set<std::int64_t> frames_with_text;
  std::set<std::int64_t> video_chunks;
  std::set<std::int64_t> ui_events;
  // Chunk id -> its file.
  std::map<std::int64_t, std::filesystem::path> chunk_files;
};
LocalCapture read_capture(const std::filesystem::path& home);

// What is missing or doubled on the server compared with `local`; empty when every row,
// mirrored row, input event and chunk arrived exactly once and each uploaded chunk's bytes
// are those of its file (`file_hashes`: SHA-256 taken while the file still existed).
// `absorbed` names capture rows (per collection) that may have arrived twice: those of a
// request the server applied but whose answer the program never got, which the server's
// idempotence absorbs.
std::vector<std::string> delivery_faults(
    const LocalCapture& local, const test_support::WorkspaceModel::Delivered& delivered,
    const std::map<std::filesystem::path, std::string>& file_hashes,
    const std::map<std::string, std::string>& stored_hashes,
    const test_support::WorkspaceModel::RowIds& absorbed = {});

// Hashes every chunk file of ~/.screenpipe/data as soon as it is complete (listed in the
// database), so its SHA-256 is known after the cleanup deleted it, and remembers every input
// event it saw, which the cleanup deletes once they are synced.
class ChunkWatcher {
 public:
  explicit ChunkWatcher(std::filesystem::path home);
  ~ChunkWatcher();
  ChunkWatcher(const ChunkWatcher&) = delete;
  ChunkWatcher& operator=(const ChunkWatcher&) = delete;
  std::map<std::filesystem::path, std::string> hashes() const;
  std::set<std::int64_t> input_events_seen() const;

 private:
  std::filesystem::path home_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::string> hashes_;
  std::set<std::int64_t> input_events_;
  std::atomic<bool> stop_{false};
  // Held while the thread runs: the environment stays as it is meanwhile.
  support::EnvReader reading_;
  std::thread thread_;
};

// Every place the program wrote about itself (the file log, the cloud log queue and its
// failure files) that holds one of `secrets`, as "file: secret" lines.
std::vector<std::string> secrets_found(const std::filesystem::path& config_folder,
                                       const std::set<std::string>& secrets);
// The same for the entries of a zip archive held in `bytes`.
std::vector<std::string> secrets_in_zip(const std::string& bytes,
                                        const std::set<std::string>& secrets);

}  // namespace framewell::road
