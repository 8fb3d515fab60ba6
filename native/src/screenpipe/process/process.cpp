#include "screenpipe/process/process.h"

#include "runtime/paths.h"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include <cctype>
#include "base/child_environment.h"
#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/files/write_durably.h"

namespace framewell::screenpipe::process {

namespace {

constexpr const char* APP_DATA_FOLDER = "velto-framewell";
constexpr const char* PID_FILE = "screenpipe.pid";
constexpr std::uint32_t LOWEST_SIGNALLABLE_PID = 2;  // 1 is init

std::optional<std::filesystem::path> pid_file_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / PID_FILE;
}

std::uint32_t kernel_pid_max() {
  auto text = fs::read_file("/proc/sys/kernel/pid_max");
  if (text) {
    if (auto value = parse_pid(*text)) return *value;
  }
  return 4'194'304;  // the largest pid_max Linux allows
}

}  // namespace

base::FairLock LAUNCH_LOCK;

Result<std::filesystem::path> app_data_dir() {
  auto config = fs::config_dir();
  if (!config) return fail(std::move(config.error()));
  return *config / APP_DATA_FOLDER;
}

base::FairLock::Guard acquire_launch_guard() {
  return LAUNCH_LOCK.lock();
}

Result<void> write_pid_file(std::uint32_t pid) {
  auto dir = app_data_dir();
  if (!dir) return fail(std::move(dir.error()));
  if (auto made = fs::create_owner_only_dirs(*dir); !made) return made;
  fs::FileIdentity was_read;
  auto earlier = read_pid_file(&was_read);
  if (!earlier) {
    return fail("The pid file {} cannot be read and is kept as it is: {}",
                (*dir / PID_FILE).string(), earlier.error());
  }
  if (*earlier && !parse_pid(**earlier)) {
    if (auto kept = keep_pid_file_aside(&was_read); !kept) return fail(std::move(kept.error()));
  }
  // Durable: a torn or empty file after a crash would leave the next run unable to find
  // the engine this run leaves behind.
  return sync::write_durably(*dir / PID_FILE, std::to_string(pid));
}

void remove_pid_file() {
  if (auto path = pid_file_path()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
  }
}

Result<std::filesystem::path> keep_pid_file_aside(const fs::FileIdentity* was_read) {
  auto path = pid_file_path();
  if (!path) return fail("Could not determine the application data directory");
  auto kept =
      was_read ? fs::keep_aside(*path, "not-a-pid", *was_read) : fs::keep_aside(*path, "not-a-pid");
  if (!kept)
    return fail("The pid file {} holds no process id and is kept as it is: {}", path->string(),
                kept.error());
  return kept;
}

Result<std::optional<std::string>> read_pid_file(fs::FileIdentity* identity) {
  auto path = pid_file_path();
  if (!path) return std::optional<std::string>();
  return fs::read_state_file_if_present(*path, fs::STATE_FILE_MAX_BYTES, identity);
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> process_name(std::uint32_t pid) {
  auto name = fs::read_file(fmt::format("/proc/{}/comm", pid));
  if (!name) return std::nullopt;
  while (!name->empty() && name->back() == '\n') name->pop_back();
  return std::move(*name);
}

bool is_engine_process(std::uint32_t pid, const std::filesystem::path& engine_binary) {
  if (pid < LOWEST_SIGNALLABLE_PID || pid > kernel_pid_max()) return false;
  std::error_code error;
  const auto running = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
  if (error) return false;
  const auto expected = std::filesystem::weakly_canonical(engine_binary, error);
  return !error && running == expected;
}

Result<void> kill_by_pid_sync(std::uint32_t pid, const std::filesystem::path& engine_binary) {
  if (!is_engine_process(pid, engine_binary)) {
    return fail("Refusing to kill PID {}: not a Screenpipe process", pid);
  }
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    const int error = errno;
    return fail("kill failed for PID {} with status {}", pid, std::strerror(error));
  }
  return {};
}

Result<std::string> runtime_path_variable(const std::filesystem::path& runtime_root) {
  const char* inherited = std::getenv("PATH");
  return runtime::build_search_path(runtime_root, inherited == nullptr
                                                      ? std::nullopt
                                                      : std::optional<std::string_view>(inherited));
}

std::vector<std::string> engine_environment(std::string_view key, std::string_view path) {
  std::vector<std::string> variables = environment::child_environment();
  std::erase_if(variables, [](const std::string& entry) { return entry.starts_with("PATH="); });
  variables.push_back(fmt::format("{}={}", ENGINE_API_KEY_VARIABLE, key));
  variables.push_back(fmt::format("PATH={}", path));
  return variables;
}

}  // namespace framewell::screenpipe::process
