/*
 * Reads the script and the environment, and carries the engine's output: JSON lines appended to
 * files in the state folder, and printed lines. load_script starts from the defaults in Script and
 * lets the take overloads replace just the keys the file holds. Nothing is cached, so every call
 * sees the file as it is then, print_line's included. Records and printed lines each have their
 * own mutex, because several threads write them.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fake_engine.h"

namespace fake_engine {

namespace {

// Follows the link to the real binary, so an engine started through a symlink looks beside the
// target, not beside the link.
std::filesystem::path executable_dir() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

// `out` is assigned only after the whole value converts: one number among `stdout_lines` leaves
// the list as it was.
template <typename T>
void take(const Json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const Json::exception&) {
    // A key of the wrong type keeps its default: a broken script must not stop the engine.
  }
}

// Chosen for optional fields. An absent or null key leaves them empty, which differs from a
// scripted zero: `exit_code` 0 makes the engine leave, no `exit_code` lets it run on.
template <typename T>
void take(const Json& object, const char* key, std::optional<T>& out) {
  T value{};
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  take(object, key, value);
  out = value;
}

}  // namespace

Script load_script() {
  Script script;
  const char* named = std::getenv("FAKE_ENGINE_SCRIPT");
  const auto path = named != nullptr && *named != '\0' ? std::filesystem::path(named)
                                                       : executable_dir() / "fake-engine.json";
  std::ifstream file(path);
  if (!file) return script;
  std::stringstream text;
  text << file.rdbuf();
  // Parsing without exceptions: a file caught half-written is not an object, so this one call gets
  // the default script.
  Json document = Json::parse(text.str(), nullptr, false);
  if (!document.is_object()) return script;
  take(document, "stdout_lines", script.stdout_lines);
  take(document, "stderr_lines", script.stderr_lines);
  take(document, "crlf", script.crlf);
  take(document, "invalid_utf8", script.invalid_utf8);
  take(document, "exit_code", script.exit_code);
  take(document, "crash", script.crash);
  take(document, "exit_after_ms", script.exit_after_ms);
  take(document, "hang", script.hang);
  take(document, "health_status_code", script.health_status_code);
  take(document, "hd_status", script.hd_status);
  take(document, "hd_last_error", script.hd_last_error);
  take(document, "software_encoder_approval_required", script.software_encoder_approval_required);
  take(document, "media_start_relative_ms", script.media_start_relative_ms);
  take(document, "hd_route_status", script.hd_route_status);
  take(document, "hd_remaining_secs", script.hd_remaining_secs);
  take(document, "hd_stop_ignored", script.hd_stop_ignored);
  take(document, "last_chunk_close_ms", script.last_chunk_close_ms);
  take(document, "record", script.record);
  take(document, "chunk_seconds", script.chunk_seconds);
  return script;
}

std::filesystem::path state_dir() {
  const char* named = std::getenv("FAKE_ENGINE_STATE_DIR");
  if (named != nullptr && *named != '\0') return named;
  return executable_dir() / "fake-engine-state";
}

void append_record(const std::string& file_name, const Json& record) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Errors are dropped: if the folder cannot be made, the file does not open and the record is
  // lost without stopping the engine.
  std::error_code error;
  std::filesystem::create_directories(state_dir(), error);
  std::ofstream file(state_dir() / file_name, std::ios::app);
  // Request bodies may hold any bytes; invalid UTF-8 is replaced, where a plain dump would throw.
  file << record.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

void print_line(std::FILE* stream, const std::string& text) {
  static std::mutex mutex;
  const Script script = load_script();
  std::lock_guard lock(mutex);
  std::fputs(text.c_str(), stream);
  if (script.invalid_utf8) std::fputs("\xff\xfe", stream);
  std::fputs(script.crlf ? "\r\n" : "\n", stream);
  // A piped stdout is buffered, and leaving through _Exit does not flush it, so unflushed lines
  // would be lost.
  std::fflush(stream);
}

}  // namespace fake_engine
