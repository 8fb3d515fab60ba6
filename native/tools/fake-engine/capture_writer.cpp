// What the engine leaves on disk while it records: a real H.264 chunk per period (made by
// the runtime's ffmpeg, found first on PATH as the agent sets it), one frame per second of
// it with recognised text, and a few input events, all in ~/.screenpipe/db.sqlite.
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "fake_engine.h"
#include "support/capture_db.h"

// Loops until the engine is told to stop, and once per period can encode a test-pattern video and
// store it in the SQLite database with its frames, text and key events. write_captures holds one
// Database for the whole run, rereads the script at the start of each period and passes both on to
// write_one_chunk. There the video is finished before a transaction opens, so a failed encode
// leaves no rows. The rowids that insert returns link the rows, so a chunk goes in before its
// frames and a frame before its text.
extern char** environ;

namespace fake_engine {

namespace {

std::filesystem::path capture_root() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".screenpipe";
}

// Seconds and fraction come from a single clock reading, so they cannot disagree: 5'000'042
// microseconds splits into 5 seconds and 42, and ends as "05.000042". The fixed +00:00 holds
// because gmtime_r breaks the time down in UTC.
std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}+00:00", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     micros % 1'000'000);
}

double unix_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs ffmpeg to make `seconds` of test pattern as H.264; true when it succeeded.
bool encode_chunk(const std::filesystem::path& file, double seconds, std::uint64_t fps) {
  const std::string duration = fmt::format("{:.3f}", seconds);
  const std::string source =
      fmt::format("testsrc2=size=320x180:rate={}", std::min<std::uint64_t>(fps, 10));
  const std::string output = file.string();
  // argv only borrows the character pointers, so the three strings above must stay alive and
  // unchanged until the spawn returns.
  std::vector<const char*> argv = {"ffmpeg",       "-hide_banner", "-loglevel",      "error",
                                   "-nostdin",     "-f",           "lavfi",          "-i",
                                   source.c_str(), "-t",           duration.c_str(), "-c:v",
                                   "libx264",      "-preset",      "ultrafast",      "-pix_fmt",
                                   "yuv420p",      "-y",           output.c_str(),   nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A child inherits the signal mask of the thread that starts it. The empty mask keeps signals
  // blocked here from staying blocked in ffmpeg, where a termination request would otherwise have
  // no effect.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "ffmpeg", nullptr, &attributes,
                                   const_cast<char* const*>(argv.data()), environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return false;
  int status = 0;
  // A signal handled in this process can interrupt the wait, so it is repeated; otherwise the
  // status would be read before ffmpeg had ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Owns one SQLite connection from construction to destruction. Copying is deleted because two
// owners would close the same handle twice.
class Database {
 public:
  explicit Database(const std::filesystem::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    // Set before the first statement, so that the journal switch and the schema also wait up to
    // five seconds for a lock held by another connection.
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL;");
    // The frames table stands for the whole schema: a database that has it is used as it is.
    // Creating everything in one transaction keeps other connections from seeing only some of the
    // tables.
    if (!has_table("frames")) {
      const auto schema = framewell::support::CaptureSchema::current();
      exec("BEGIN;" + schema.create_tables_sql() + schema.create_indexes_sql() + "COMMIT;");
    }
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool exec(const std::string& sql) {
    char* error = nullptr;
    const bool ok = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) print_line(stderr, fmt::format("database error: {}", error ? error : "?"));
    sqlite3_free(error);
    return ok;
  }

  // Binds texts and numbers in order (?1, ?2, ...) and gives the new rowid, or -1.
  template <typename... Values>
  std::int64_t insert(const std::string& sql, const Values&... values) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return -1;
    int index = 0;
    (bind(statement, ++index, values), ...);
    // An insert returns no rows, so success is SQLITE_DONE. On failure the result is -1, because
    // the connection's last rowid would still be that of an earlier insert.
    const bool ok = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_finalize(statement);
    return ok ? sqlite3_last_insert_rowid(db_) : -1;
  }

 private:
  bool has_table(const std::string& name) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", -1,
                       &statement, nullptr);
    bind(statement, 1, name);
    const bool found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return found;
  }
  static void bind(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT);
  }
  // A missing value is stored as NULL, not as an empty text.
  static void bind(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    v ? bind(s, i, *v) : void(sqlite3_bind_null(s, i));
  }
  // Callers cast other integer types to std::int64_t first: a plain int or size_t converts equally
  // well to this overload and the double one, and the call would not compile.
  static void bind(sqlite3_stmt* s, int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }
  static void bind(sqlite3_stmt* s, int i, double v) { sqlite3_bind_double(s, i, v); }

  sqlite3* db_ = nullptr;
};

void write_one_chunk(Engine& engine, Database& db, double seconds) {
  const auto data = capture_root() / "data";
  std::error_code error;
  std::filesystem::create_directories(data, error);
  const double start = unix_seconds_now();
  // The process id keeps runs apart and the counter keeps chunks apart: process 4321 with two
  // chunks written names the next monitor_1_4321_3.mp4. After a failed encode the counter has not
  // moved, so the next try reuses the name and ffmpeg's -y overwrites what is there.
  const auto file =
      data / fmt::format("monitor_1_{}_{}.mp4", ::getpid(), engine.chunks_written.load() + 1);
  if (!encode_chunk(file, seconds, engine.options.hd_fps)) {
    print_line(stderr, fmt::format("failed to encode {}", file.string()));
    return;
  }
  const double end = unix_seconds_now();
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file, error));
  const auto& session = engine.options.recording_session_id;
  // Readers on other connections see the chunk together with its frames or not at all.
  db.exec("BEGIN;");
  const std::int64_t chunk = db.insert(
      "INSERT INTO video_chunks (file_path, device_name, fps, start_time, end_time, duration, "
      "session_id, file_size, content_type) VALUES (?1, 'monitor_1', ?2, ?3, ?4, ?5, ?6, ?7, "
      "'video/mp4')",
      file.string(), static_cast<double>(engine.options.hd_fps), start, end, seconds, session,
      size);
  // Fractions are dropped, but at least one frame is written: 2.9 seconds gives 2 frames, 0.5
  // gives 1.
  const int frames = std::max(1, static_cast<int>(seconds));
  for (int offset = 0; offset < frames; ++offset) {
    const std::string text = fmt::format("Fake editor line {} of chunk {}", offset, chunk);
    const std::int64_t frame = db.insert(
        "INSERT INTO frames (video_chunk_id, offset_index, timestamp, app_name, window_name, "
        "focused, device_name, session_id, text_source, full_text) VALUES (?1, ?2, ?3, "
        "'Fake Editor', 'notes.txt', 1, 'monitor_1', ?4, 'ocr', ?5)",
        chunk, static_cast<std::int64_t>(offset), utc_now_text(), session, text);
    db.insert(
        "INSERT INTO ocr_text (frame_id, text, app_name, ocr_engine, window_name, focused, "
        "text_length) VALUES (?1, ?2, 'Fake Editor', 'fake', 'notes.txt', 1, ?3)",
        frame, text, static_cast<std::int64_t>(text.size()));
    db.insert(
        "INSERT INTO ui_events (timestamp, session_id, event_type, key_code, app_name, "
        "window_title) VALUES (?1, ?2, 'key', 42, 'Fake Editor', 'notes.txt')",
        utc_now_text(), session);
    engine.frames_written.fetch_add(1);
  }
  db.exec("COMMIT;");
  engine.chunks_written.fetch_add(1);
  print_line(stdout, fmt::format("Wrote chunk {} ({} bytes, {} frames)", file.filename().string(),
                                 size, frames));
}

}  // namespace

void write_captures(Engine& engine) {
  std::error_code error;
  std::filesystem::create_directories(capture_root(), error);
  Database db(capture_root() / "db.sqlite");
  while (!engine.stopping.load()) {
    const Script script = load_script();
    // The floor keeps a zero or negative length in the script from turning the loop into a busy
    // spin.
    const double seconds = std::max(0.5, script.chunk_seconds);
    // Taken before the chunk is written, so encoding counts towards the period: with 4 seconds and
    // a 1.5 second encode, about 2.5 remain to wait. If the encode takes longer than the period,
    // the next one starts at once.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    if (script.record) write_one_chunk(engine, db, seconds);
    // Wait out the rest of the period in short steps, so a stop is quick.
    while (!engine.stopping.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace fake_engine
