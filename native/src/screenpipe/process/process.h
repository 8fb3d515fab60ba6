// What every start, stop, recovery and update preparation of the engine shares: the
// application data directory with the engine's pid file, the one process-wide launch lock
// that keeps those operations from overlapping, and ending an engine by process id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/fair_lock.h"
#include "base/files/state_file.h"
#include "base/result.h"

namespace framewell::screenpipe::process {

// The user's configuration directory joined with "velto-framewell", resolved at call time.
Result<std::filesystem::path> app_data_dir();

// Fair: waiters get it in the order they asked, so a recovery that keeps coming back cannot
// overtake a stop that has been waiting.
extern base::FairLock LAUNCH_LOCK;

// Waits for LAUNCH_LOCK; it is free again when the guard is released or dropped.
base::FairLock::Guard acquire_launch_guard();

// --- the pid file: the running engine's process id, for the next run's clean-up --------

// Writes the id in decimal (no line end) crash-safely, creating the folder. Refuses to
// write over a pid file that is there but cannot be read: it may name an engine a later
// clean-up still has to end. One that reads but holds no process id is kept aside first
// (keep_pid_file_aside), and refused when it cannot be.
Result<void> write_pid_file(std::uint32_t pid);
void remove_pid_file();
// Moves a pid file that holds no process id aside, intact (fs::keep_aside), instead of
// removing it: the file is ours, and what wrote it wrong is worth a look. A pid file
// whose engine was dealt with is removed (remove_pid_file). Returns where it went; fails,
// leaving it in place, when it cannot be moved. Given the identity read_pid_file filled, it
// moves only that file, never one written at the path since.
Result<std::filesystem::path> keep_pid_file_aside(const fs::FileIdentity* was_read = nullptr);
// The file's text; nothing when there is no pid file; a failure when there is one that
// cannot be read (a link, a FIFO, no permission, an I/O error). `identity`, when given,
// receives which file was read.
Result<std::optional<std::string>> read_pid_file(fs::FileIdentity* identity = nullptr);

// A pid file's content as a process id: white space trimmed, an unsigned 32-bit decimal
// with an optional "+"; nothing otherwise.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// --- ending an engine by id -------------------------------------------------------------

// The name the kernel keeps for the process (/proc/<pid>/comm), or nothing.
std::optional<std::string> process_name(std::uint32_t pid);

// Whether `pid` may be signalled as an engine: 2 up to the kernel's pid_max, and the
// process runs `engine_binary` (its /proc/<pid>/exe is that file), the engine this agent
// starts. The id comes from a file anyone could have edited, and any process of the worker
// may carry "screenpipe" in its name; kill(2) reads 0 as "my process group" and values that
// turn negative as "every process I may signal", so nothing else is ever signalled.
bool is_engine_process(std::uint32_t pid, const std::filesystem::path& engine_binary);

// SIGKILL to an engine by id, through kill(2). Fails with "Refusing to kill PID {}: not a
// Screenpipe process" or "kill failed for PID {} with status {}".
Result<void> kill_by_pid_sync(std::uint32_t pid, const std::filesystem::path& engine_binary);

// The engine's PATH: the runtime folder, then the agent's own PATH. Fails with "Failed to
// build PATH for recorder runtime: ..." when the folder cannot be one PATH entry.
Result<std::string> runtime_path_variable(const std::filesystem::path& runtime_root);

// The variable that carries the engine's key for its local API.
inline constexpr std::string_view ENGINE_API_KEY_VARIABLE = "RUVUZEPIPE_API_KEY";

// The engine's environment: the agent's without its secrets (environment::child_environment,
// which also drops any inherited ENGINE_API_KEY_VARIABLE), then ENGINE_API_KEY_VARIABLE set
// to `key` and PATH to `path`, each once, in place of any inherited one.
std::vector<std::string> engine_environment(std::string_view key, std::string_view path);

}  // namespace framewell::screenpipe::process
