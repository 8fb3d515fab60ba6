/*
 * Compares what a capture recorded locally with what reached the workspace server, and searches
 * files for secrets. read_capture takes the expected ids from the capture database, and
 * delivery_faults holds them against the delivered rows, completions and stored objects, mostly
 * through check_once. ChunkWatcher calls read_capture repeatedly on its own thread and keeps file
 * hashes and input event ids under a mutex, so they outlast the files and rows they came from. The
 * checks return readable messages, and an empty list means that nothing was found.
 */
#include "road/evidence.h"

#include <sqlite3.h>

#include <minizip/unzip.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ids.h"

namespace framewell::road {

namespace {

using Json = nlohmann::json;

// A file that cannot be opened reads as an empty string, with no error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Checks both directions: each expected key must arrive once, and nothing else may arrive. With
// expected {1, 2} and received {1: 2, 3: 1}, key 1 arrived 2 times, key 2 never arrived and key 3
// is not in the database. If may_repeat holds 1, the first of these faults goes away.
void check_once(std::vector<std::string>& faults, std::string_view what,
                const std::set<std::string>& expected, const std::map<std::string, int>& received,
                const std::set<std::string>& may_repeat = {}) {
  for (const auto& key : expected) {
    auto found = received.find(key);
    if (found == received.end()) {
      // A repeatable key may arrive once or twice. A third arrival is a fault even for it.
      faults.push_back(fmt::format("{} {} never arrived", what, key));
    } else if (found->second != 1 && !(found->second == 2 && may_repeat.contains(key))) {
      faults.push_back(fmt::format("{} {} arrived {} times", what, key, found->second));
    }
  }
  for (const auto& [key, count] : received) {
    if (!expected.contains(key))
      faults.push_back(fmt::format("{} {} is not in the database", what, key));
  }
}

// Ids become text so that integer and string keys go through the same check. The sets then sort as
// text, so faults for id 10 are listed before those for id 2.
std::set<std::string> as_text(const std::set<std::int64_t>& ids) {
  std::set<std::string> texts;
  for (auto id : ids) texts.insert(std::to_string(id));
  return texts;
}

template <typename Key>
std::map<std::string, int> as_text(const std::map<Key, int>& counts) {
  std::map<std::string, int> texts;
  for (const auto& [key, count] : counts) {
    // Decided at compile time because std::to_string has no overload for a string key.
    if constexpr (std::is_same_v<Key, std::string>) {
      texts[key] += count;
    } else {
      texts[std::to_string(key)] += count;
    }
  }
  return texts;
}

}  // namespace

// A database that cannot be opened gives the same empty capture as one without rows. The queries
// share no transaction, so while a recorder is writing they can see different moments.
LocalCapture read_capture(const std::filesystem::path& home) {
  LocalCapture capture;
  const auto path = home / ".screenpipe" / "db.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it still has to be closed.
    // Closing a null handle does nothing.
    sqlite3_close(db);
    return capture;
  }
  // Waits up to five seconds for a lock held by a writer before a query gives up.
  sqlite3_busy_timeout(db, 5000);
  auto each = [&](const char* sql, auto&& row) {
    sqlite3_stmt* statement = nullptr;
    // A query that cannot be prepared, for example because its table does not exist yet, leaves
    // its set empty and the others still run.
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
    sqlite3_finalize(statement);
  };
  each("SELECT id FROM frames",
       [&](sqlite3_stmt* s) { capture.frames.insert(sqlite3_column_int64(s, 0)); });
  // COALESCE turns a missing text into an empty one, since comparing NULL would never count as
  // true. A frame with only spaces in full_text and no other text is left out, while a single OCR
  // row with text brings it in. EXISTS keeps it to one row per frame however many OCR rows it has.
  each(
      "SELECT f.id FROM frames f WHERE TRIM(COALESCE(f.full_text, '')) <> '' OR "
      "TRIM(COALESCE(f.accessibility_text, '')) <> '' OR EXISTS (SELECT 1 FROM ocr_text o "
      "WHERE o.frame_id = f.id AND TRIM(COALESCE(o.text, '')) <> '')",
      [&](sqlite3_stmt* s) { capture.frames_with_text.insert(sqlite3_column_int64(s, 0)); });
  each("SELECT id FROM ui_events",
       [&](sqlite3_stmt* s) { capture.ui_events.insert(sqlite3_column_int64(s, 0)); });
  each("SELECT id, file_path FROM video_chunks", [&](sqlite3_stmt* s) {
    const auto id = sqlite3_column_int64(s, 0);
    capture.video_chunks.insert(id);
    capture.chunk_files[id] = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
  });
  sqlite3_close(db);
  return capture;
}

std::vector<std::string> delivery_faults(
    const LocalCapture& local, const test_support::WorkspaceModel::Delivered& delivered,
    const std::map<std::filesystem::path, std::string>& file_hashes,
    const std::map<std::string, std::string>& stored_hashes,
    const test_support::WorkspaceModel::RowIds& absorbed) {
  std::vector<std::string> faults;
  // A name without an entry allows no repeats at all.
  auto repeatable = [&](const char* name) {
    auto found = absorbed.find(name);
    return found == absorbed.end() ? std::set<std::string>{} : as_text(found->second);
  };
  // A collection that never arrived counts as empty, so each of its expected rows is reported as
  // missing instead of the check being skipped.
  auto collection = [&](const char* name) {
    auto found = delivered.collections.find(name);
    return found == delivered.collections.end() ? std::map<std::string, int>{}
                                                : as_text(found->second);
  };
  auto table = [&](const char* name) {
    auto found = delivered.tables.find(name);
    return found == delivered.tables.end() ? std::map<std::string, int>{} : as_text(found->second);
  };
  // The text check also expects an entry for each frame, with or without text. Only the useful
  // text is limited to frames that have some.
  check_once(faults, "frame", as_text(local.frames), collection("frames"), repeatable("frames"));
  check_once(faults, "text of frame", as_text(local.frames), collection("ocr_results"),
             repeatable("ocr_results"));
  // A frame's useful text goes one pass after the frame itself, so this also holds the
  // last frames of a day to the pass after theirs.
  check_once(faults, "useful text of frame", as_text(local.frames_with_text),
             collection("frame_useful_text"), repeatable("frame_useful_text"));
  check_once(faults, "chunk description", as_text(local.video_chunks),
             collection("video_chunk_metadata"), repeatable("video_chunk_metadata"));
  // Of the engine's tables the mirror rounds carry frames (and recording gaps, which the
  // stand-in engine does not write); text and chunks travel in the capture batch above.
  check_once(faults, "mirrored frame", as_text(local.frames), table("frames"),
             repeatable("table:frames"));
  check_once(faults, "input event", as_text(local.ui_events), as_text(delivered.input_events),
             repeatable("input_events"));

  std::map<std::string, int> completed;
  for (const auto& body : delivered.completed_recordings) {
    auto completion = Json::parse(body, nullptr, false);
    // A completion without a chunk id is counted under -1, so it surfaces below as a chunk that is
    // not in the database.
    const auto id = completion.value("local_chunk_id", std::int64_t{-1});
    // Counted before the checks that may skip the rest, so that check_once sees every completion,
    // including those for unknown chunks.
    ++completed[std::to_string(id)];
    const auto sha = completion.value("sha256", "");
    auto file = local.chunk_files.find(id);
    if (file == local.chunk_files.end()) continue;
    // The hash in the completion must match both the file as it was seen on disk and the object in
    // storage. The disk hash comes from the caller because the file itself may be gone by now.
    auto hashed = file_hashes.find(file->second);
    if (hashed == file_hashes.end()) {
      faults.push_back(fmt::format("chunk {} was never seen on disk", id));
    } else if (hashed->second != sha) {
      faults.push_back(fmt::format("chunk {} completed with SHA-256 {} but its file has {}", id,
                                   sha, hashed->second));
    }
    auto stored = stored_hashes.find(completion.value("object_key", ""));
    if (stored == stored_hashes.end()) {
      faults.push_back(fmt::format("chunk {} completed but storage has no object", id));
    } else if (stored->second != sha) {
      faults.push_back(
          fmt::format("chunk {} in storage has SHA-256 {}, not {}", id, stored->second, sha));
    }
  }
  // No repeats are passed here, so a chunk completed twice is a fault, unlike a row that was
  // absorbed.
  check_once(faults, "uploaded chunk", as_text(local.video_chunks), completed);
  return faults;
}

// Polls the database until stopped, with about 100 ms between rounds. Ids and hashes are only
// added, so rows and files deleted later stay on record.
ChunkWatcher::ChunkWatcher(std::filesystem::path home) : home_(std::move(home)) {
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      const LocalCapture capture = read_capture(home_);
      {
        std::lock_guard lock(mutex_);
        input_events_.insert(capture.ui_events.begin(), capture.ui_events.end());
      }
      for (const auto& [id, file] : capture.chunk_files) {
        {
          std::lock_guard lock(mutex_);
          // A path is hashed once and its first hash is kept. Only this thread adds hashes, so
          // nothing can slip in between this check and the insert further down.
          if (hashes_.contains(file)) continue;
        }
        std::error_code error;
        // A file that is not there gets no entry, so the next round tries it again.
        if (!std::filesystem::exists(file, error)) continue;
        // Reading and hashing a video can be slow, so it happens without the lock and hashes()
        // does not have to wait for it.
        std::string hash = ids::sha256_hex(read_file(file));
        std::lock_guard lock(mutex_);
        hashes_.emplace(file, std::move(hash));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

ChunkWatcher::~ChunkWatcher() {
  // The flag is looked at only between rounds, so the join can take as long as the current round
  // and its sleep. The thread must end before the members it uses are destroyed.
  stop_.store(true);
  thread_.join();
}

std::set<std::int64_t> ChunkWatcher::input_events_seen() const {
  std::lock_guard lock(mutex_);
  return input_events_;
}

// Returns a copy, so the caller can go through it while the watcher keeps adding.
std::map<std::filesystem::path, std::string> ChunkWatcher::hashes() const {
  std::lock_guard lock(mutex_);
  return hashes_;
}

std::vector<std::string> secrets_found(const std::filesystem::path& config_folder,
                                       const std::set<std::string>& secrets) {
  std::vector<std::string> found;
  std::error_code error;
  // The error-code forms end the walk instead of throwing. A folder that cannot be opened
  // therefore gives an empty list, just like one without matches.
  for (auto entry = std::filesystem::recursive_directory_iterator(config_folder, error);
       !error && entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
    if (!entry->is_regular_file()) continue;
    // The page's own store keeps the worker's session: that is where it belongs.
    if (entry->path().filename() == "auth.json") continue;
    const std::string content = read_file(entry->path());
    for (const auto& secret : secrets) {
      if (content.find(secret) != std::string::npos) {
        found.push_back(fmt::format("{}: {}", entry->path().string(), secret));
      }
    }
  }
  return found;
}

// Compressed entries would hide a secret from a plain byte search, so each entry is unpacked
// before it is searched.
std::vector<std::string> secrets_in_zip(const std::string& bytes,
                                        const std::set<std::string>& secrets) {
  std::vector<std::string> found;
  // unzOpen64 takes a path, so the bytes go through a temporary file. The random name keeps
  // parallel runs apart.
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("road-bundle-{}.zip", ids::new_uuid_v4());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened as an archive.
  std::ofstream(path, std::ios::binary) << bytes;
  unzFile zip = unzOpen64(path.c_str());
  // Reported as a finding, so that bytes which are no archive cannot pass for a bundle without
  // secrets.
  if (zip == nullptr) {
    std::filesystem::remove(path);
    return {"the diagnostics bundle is not a zip archive"};
  }
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    // Zero-filled and read with one byte to spare, so the name is always terminated. A longer name
    // is cut short, which affects only the message.
    std::array<char, 4096> name{};
    unz_file_info64 info{};
    unzGetCurrentFileInfo64(zip, &info, name.data(), name.size() - 1, nullptr, 0, nullptr, 0);
    if (unzOpenCurrentFile(zip) != UNZ_OK) continue;
    std::string content;
    std::array<char, 64 * 1024> buffer{};
    // The read returns 0 at the end and a negative number on an error, and both end the loop. The
    // pieces are joined before the search, so a secret that straddles two 64 KiB reads is still
    // found.
    for (int read; (read = unzReadCurrentFile(zip, buffer.data(), buffer.size())) > 0;) {
      content.append(buffer.data(), static_cast<std::size_t>(read));
    }
    unzCloseCurrentFile(zip);
    for (const auto& secret : secrets) {
      if (content.find(secret) != std::string::npos) {
        found.push_back(fmt::format("bundle entry {}: {}", name.data(), secret));
      }
    }
  }
  unzClose(zip);
  std::filesystem::remove(path);
  return found;
}

}  // namespace framewell::road
