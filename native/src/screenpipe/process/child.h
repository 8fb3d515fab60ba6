// The engine as a child process: spawned with an argument vector, an environment and its
// standard output and error each on a pipe to us; asked without waiting whether it has
// ended (waitpid with WNOHANG, so no process-wide SIGCHLD handler is needed); killed with
// SIGKILL. Dropping the handle neither kills nor reaps the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::screenpipe {

// How a child ended, from its wait status.
struct ExitStatus {
  int raw = 0;

  std::optional<int> code() const;    // when it exited
  std::optional<int> signal() const;  // when a signal ended it
  bool core_dumped() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string describe() const;
};

// The pipe ends the parent keeps; each is handed to one output capture.
struct ChildPipes {
  int stdout_fd = -1;
  int stderr_fd = -1;
};

class EngineChild {
 public:
  // Spawns `program` with `arguments` (argv[1..]) and exactly `environment`. On success the
  // pipes' read ends are in `pipes` (close-on-exec, owned by the caller from then on). The
  // child is killed (SIGKILL) when this process ends, however it ends, whichever thread
  // called this.
  static Result<EngineChild> spawn(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment, ChildPipes& pipes);

  EngineChild(EngineChild&& other) noexcept;
  EngineChild& operator=(EngineChild&& other) noexcept;
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;
  ~EngineChild() = default;

  // Absent once the child has been reaped.
  std::optional<std::uint32_t> id() const;
  // Nothing while it runs; its exit status once it has ended (reaping it); or the
  // system's error text.
  Result<std::optional<ExitStatus>> try_wait();
  // SIGKILL. Fails with the system's error text.
  Result<void> kill();
  // Waits up to `limit` for the child to end: true when it ended, false on time-out.
  Result<bool> wait_for(std::chrono::milliseconds limit);

 private:
  explicit EngineChild(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The exit record of a watched child, keys sorted: core_dumped, exit_code,
// observed_at_utc, pid, recording_session_id, signal, status, uptime_ms.
json::Json process_exit_details(const ExitStatus& status, std::uint32_t pid,
                                std::optional<std::chrono::milliseconds> uptime,
                                const std::optional<std::string>& session);

}  // namespace framewell::screenpipe
