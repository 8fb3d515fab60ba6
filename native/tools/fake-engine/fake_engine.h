// The stand-in capture engine: a real program that the agent starts, watches and stops on
// Linux in place of the outside engine. It takes the engine's command line and key, serves
// the local API on 127.0.0.1, and while it runs writes frames, recognised text, input
// events and real H.264 chunks (made with ffmpeg) into ~/.screenpipe.
//
// Tests steer it through a script file (JSON), read afresh each time it matters, so a test
// can change its behaviour while it runs; it appends what it was given and asked to files
// in its state folder, so a test can check what the agent sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_engine {

using Json = nlohmann::json;

// What the script file may say; every key is optional.
struct Script {
  // Printed at start-up, one line each, to standard output and standard error.
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  bool crlf = false;          // end printed lines with "\r\n"
  bool invalid_utf8 = false;  // append the bytes FF FE to every printed line
  // Leave on its own: exit with `exit_code`, or die by SIGSEGV when `crash`, after
  // `exit_after_ms` (0: at once, before serving).
  std::optional<int> exit_code;
  bool crash = false;
  std::int64_t exit_after_ms = 0;
  // Accept connections but never answer, while true.
  bool hang = false;
  int health_status_code = 200;
  // The HD capture block of /health.
  std::optional<std::string> hd_status;
  std::optional<std::string> hd_last_error;
  bool software_encoder_approval_required = false;
  std::optional<double> media_start_relative_ms;
  // Every /capture/hd route answers this status (with the body "scripted failure").
  std::optional<int> hd_route_status;
  // /capture/hd/stop answers without stopping (HD capture stays active).
  bool hd_stop_ignored = false;
  // After an HD stop the engine closes its last chunk this long after answering, and then
  // records it in chunk_closes.jsonl; an engine killed sooner records nothing.
  std::int64_t last_chunk_close_ms = 1000;
  // Overrides remainingSecs in every HdState answered.
  std::optional<std::uint64_t> hd_remaining_secs;
  // Capture writing: on by default, one chunk every `chunk_seconds`.
  bool record = true;
  double chunk_seconds = 2.0;
};

// The file named by FAKE_ENGINE_SCRIPT, else fake-engine.json beside the executable. A
// missing or unreadable file is the default script.
Script load_script();

// FAKE_ENGINE_STATE_DIR, else fake-engine-state beside the executable.
std::filesystem::path state_dir();
// Appends one compact JSON line to a file of the state folder.
void append_record(const std::string& file_name, const Json& record);

// Prints a line as the script asks (line ending, invalid bytes).
void print_line(std::FILE* stream, const std::string& text);

struct Options {
  std::uint16_t port = 3030;
  std::uint64_t hd_fps = 30;
  std::optional<std::string> recording_session_id;
  std::optional<std::int64_t> recording_session_started_at_ms;
  std::optional<std::int64_t> recording_session_elapsed_ms;
  bool allow_software_video_encoder = false;
  bool fail_on_missing_permissions = false;
};

// The HD capture timer the /capture/hd routes drive.
class HdTimer {
 public:
  Json state(const Script& script);
  Json start(std::uint64_t duration_secs, const Script& script);
  Json extend(std::uint64_t additional_secs, const Script& script);
  Json stop(const Script& script);
  bool active();

 private:
  Json state_locked(const Script& script);
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::optional<std::chrono::steady_clock::time_point> ends_;
};

struct Engine {
  Options options;
  std::string api_key;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  HdTimer hd;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> chunks_written{0};
  std::atomic<std::uint64_t> frames_written{0};
};

// Serves the local API until `engine.stopping`; false when the port cannot be bound.
bool serve_local_api(Engine& engine);
void stop_local_api();

// Writes one chunk with its frames, text and input events every chunk_seconds until
// `engine.stopping`.
void write_captures(Engine& engine);

}  // namespace fake_engine
