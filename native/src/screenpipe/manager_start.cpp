// Starting the engine: the checks, the recording session, one launch of the child with its
// command line, environment and pid file, and the tasks that watch it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/time/time.h"
#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "screenpipe/manager.h"
#include "screenpipe/process/cli.h"
#include "screenpipe/process/process.h"

namespace framewell::screenpipe {

namespace {

constexpr std::chrono::milliseconds PORT_WAIT{3'000};
constexpr std::chrono::milliseconds PORT_RETRY{100};
constexpr const char* BINARY_MISSING =
    "Bundled Screenpipe binary is missing. Reinstall the app or restore the complete "
    "development runtime.";
constexpr const char* START_CANCELLED = "Recording start was cancelled";
constexpr const char* ALREADY_RUNNING = "Screenpipe is already running or starting";
// Distinct from ALREADY_RUNNING: the page reads that one as "capture is under way" and this one
// as a start that did not happen.
constexpr const char* LAUNCH_BUSY =
    "Another start or stop of Screenpipe is still under way; try again in a moment";
constexpr const char* EARLIER_STOP_UNFINISHED =
    "The previous recording is still being finalized; try again in a moment";
// How long a start waits, in all, before it launches: for its turn at the launch lock behind
// another start, stop, recovery or update preparation, and then for an earlier stop that did
// not finish to be finished. Past it the start answers LAUNCH_BUSY or EARLIER_STOP_UNFINISHED
// and what it waited for goes on by itself. A stop can hold the lock for its HD stop (up to
// 20 s), its pause and a 3 s kill wait: far longer than a worker should look at a start that
// does not answer. With the port wait (PORT_WAIT) this is the start's whole bound, and the
// page's resume limit (RESUME_START_LIMIT_MS, web/src/shift/useWorkspaceNative.ts) is a little
// more than the two.
constexpr std::chrono::seconds START_LOCK_WAIT{5};

bool busy(const Status& status) {
  using Kind = Status::Kind;
  return status.kind == Kind::Preparing || status.kind == Kind::Starting ||
         status.kind == Kind::Running;
}

bool executable_reachable(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::status(path, error)) && !error;
}

enum class PortProbe { Free, Occupied };

// One TCP connect to 127.0.0.1:port, at most `limit`: refused means nobody listens.
PortProbe probe_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return PortProbe::Occupied;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PortProbe result = PortProbe::Occupied;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ECONNREFUSED) {
      result = PortProbe::Free;
    } else if (errno == EINPROGRESS) {
      pollfd waiting{fd, POLLOUT, 0};
      if (::poll(&waiting, 1, static_cast<int>(limit.count())) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == ECONNREFUSED) result = PortProbe::Free;
      }
    }
  }
  ::close(fd);
  return result;
}

cloud_logs::Scope scope_with_session(std::optional<std::string> session) {
  auto scope = cloud_logs::current_scope();
  scope.recording_session_id = std::move(session);
  return scope;
}

}  // namespace

Result<void> Manager::start(const AppHandle& app, std::optional<std::string> user_id) {
  const auto deadline = std::chrono::steady_clock::now() + START_LOCK_WAIT;
  auto guard = process::LAUNCH_LOCK.try_lock_for(START_LOCK_WAIT);
  if (!guard) {
    // Whatever holds the lock is a start, stop, recovery or update of this same engine: the
    // caller may ask again once it is over.
    observability::log_info(MANAGER_LOG_TARGET,
                            "Screenpipe start refused: another start, stop or recovery held the "
                            "launch lock for {}s",
                            START_LOCK_WAIT.count());
    return fail(LAUNCH_BUSY);
  }
  auto scope = cloud_logs::current_scope();
  scope.user_id = std::move(user_id);
  return cloud_logs::scoped(std::move(scope), [&] { return start_scoped(app, *guard, deadline); });
}

namespace {

// Where the finishing of an earlier stop hands the launch lock back to the start that asked
// for it, unless that start has stopped waiting: the lock is then given up where the stop ends.
struct StopHandover {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  std::optional<base::FairLock::Guard> guard;
  Result<void> result;
};

}  // namespace

Result<void> Manager::finish_earlier_stop(const AppHandle& app, base::FairLock::Guard& guard,
                                          std::chrono::steady_clock::time_point deadline) {
  // A strict stop may wait 20 s for the engine to confirm the end of its recording, then
  // pause and wait for the kill: it runs on its own thread, holding the launch lock, and the
  // start waits for it only until its own deadline.
  auto handover = std::make_shared<StopHandover>();
  tasks_.spawn("finish earlier stop", [this, app, handover, scope = cloud_logs::current_scope(),
                                       held = std::move(guard)](std::stop_token) mutable {
    auto result = cloud_logs::scoped(std::move(scope), [&] { return stop_locked(app, true); });
    std::lock_guard lock(handover->mutex);
    handover->done = true;
    if (handover->abandoned) {
      held.release();
    } else {
      handover->guard.emplace(std::move(held));
      handover->result = std::move(result);
    }
    handover->finished.notify_all();
  });
  std::unique_lock lock(handover->mutex);
  if (!handover->finished.wait_until(lock, deadline, [&] { return handover->done; })) {
    handover->abandoned = true;
    observability::log_info(MANAGER_LOG_TARGET,
                            "Screenpipe start refused: the earlier stop is still finishing");
    return fail(EARLIER_STOP_UNFINISHED);
  }
  guard = std::move(*handover->guard);
  return std::move(handover->result);
}

Result<void> Manager::start_scoped(const AppHandle& app, base::FairLock::Guard& guard,
                                   std::chrono::steady_clock::time_point deadline) {
  if (update_in_progress.load()) {
    return fail("An app update is being installed. Try again when it finishes.");
  }
  if (!desired_running.load() && current_recording_session_id()) {
    // An earlier stop did not finish: finish it, strictly, before anything new starts.
    if (auto stopped = finish_earlier_stop(app, guard, deadline); !stopped) return stopped;
  }
  if (busy(get_status())) return fail(ALREADY_RUNNING);
  if (child.with([](std::optional<EngineChild>& held) { return held.has_value(); })) {
    return fail(
        "Screenpipe is still running after a failed stop; wait for it to exit before recording "
        "again");
  }
  if (auto storage = ensure_capture_storage(std::nullopt); !storage) {
    manager::show_low_disk_notification(services_.notifier.get(), storage.error());
    return fail(std::move(storage.error()));
  }
  desired_running.store(true);
  restart_attempt.store(0);
  begin_recording_session();

  auto session = current_recording_session_id();
  auto user = cloud_logs::current_scope().user_id;
  if (session && user) {
    if (auto begun = services_.begin_session(*session, *user); !begun) {
      desired_running.store(false);
      clear_recording_session();
      return fail("Could not persist recording session: {}", begun.error());
    }
  }

  auto launched = cloud_logs::scoped(scope_with_session(current_recording_session_id()),
                                     [&] { return start_process(app); });
  if (!launched) {
    desired_running.store(false);
    end_failed_session();
    return launched;
  }
  return {};
}

void Manager::begin_recording_session() {
  recording_session_id.set(ids::new_uuid_v4());
  RecordingSessionTiming timing;
  timing.started_at_ms = time::unix_millis(time::system_now());
  timing.start_continuous_ns = static_cast<std::uint64_t>(services_.continuous_now().count());
  recording_session_timing.set(timing);
}

Result<void> Manager::start_process(const AppHandle& app) {
  if (busy(get_status())) return fail(ALREADY_RUNNING);
  if (!executable_reachable(runtime_paths_.screenpipe)) return fail(BINARY_MISSING);
  set_status(app, Status::starting());
  last_health_detail.set(std::nullopt);
  hd_capture_started.store(false);
  if (!desired_running.load()) return fail(START_CANCELLED);
  if (auto launched = launch_process_attempt(app, current_recording_session_id()); !launched) {
    set_status(app, Status::error(launched.error()));
    return launched;
  }
  start_health_check(app);
  return {};
}

void Manager::end_failed_session() {
  if (auto session = current_recording_session_id()) {
    if (auto ended = services_.end_session(*session, std::nullopt, false); !ended) {
      observability::log_warn(MANAGER_LOG_TARGET, "Session end could not be persisted: {}",
                              ended.error());
    }
  }
  clear_recording_session();
}

Result<void> Manager::launch_process_attempt(const AppHandle& app,
                                             const std::optional<std::string>& session) {
  const auto& program = runtime_paths_.screenpipe;
  if (!executable_reachable(program)) return fail(BINARY_MISSING);
  auto arguments = get_config().to_recording_cli_args();
  if (!arguments) return fail(std::move(arguments.error()));
  if (allow_software_video_encoder_) arguments->push_back("--allow-software-video-encoder");
  if (session) {
    auto timing = recording_session_timing.get();
    if (!timing) return fail("Recording session timing is unavailable");
    const auto now_ns = services_.continuous_now().count();
    const auto start_ns = static_cast<std::int64_t>(timing->start_continuous_ns);
    const std::int64_t elapsed_ms = now_ns > start_ns ? (now_ns - start_ns) / 1'000'000 : 0;
    arguments->insert(arguments->end(),
                      {"--recording-session-id", *session, "--recording-session-started-at-ms",
                       std::to_string(timing->started_at_ms), "--recording-session-elapsed-ms",
                       std::to_string(elapsed_ms), "--recording-session-start-continuous-ns",
                       std::to_string(timing->start_continuous_ns)});
  }
  auto path = process::runtime_path_variable(runtime_paths_.root);
  if (!path) return fail(std::move(path.error()));

  if (auto port = wait_for_api_port(); !port) return port;
  if (!desired_running.load()) return fail(START_CANCELLED);

  ChildPipes pipes;
  auto spawned = EngineChild::spawn(program, cli::launch_args(*arguments),
                                    process::engine_environment(local_api_key_, *path), pipes);
  if (!spawned) {
    return fail("Failed to spawn screenpipe from {}: {}", program.string(), spawned.error());
  }
  auto pid = spawned->id();
  if (!pid) {
    (void)spawned->kill();
    ::close(pipes.stdout_fd);
    ::close(pipes.stderr_fd);
    return fail("Screenpipe exited before its process ID was available");
  }
  observability::log_debug(
      MANAGER_LOG_TARGET, "Screenpipe launched: pid={} binary={} session={}", *pid,
      program.string(),
      session ? "Some(" + json::debug_quoted(*session) + ")" : std::string("None"));
  child.set(std::move(*spawned));
  child_pid.set(*pid);
  process_started_at.set(services_.clock->now());
  if (auto recorded = process::write_pid_file(*pid); !recorded) {
    observability::log_warn(MANAGER_LOG_TARGET, "Could not record the engine's pid: {}",
                            recorded.error());
  }
  cloud_logs::remember_secret(local_api_key_);

  cloud_logs::scoped(scope_with_session(session), [&] {
    spawn_sidecar_log_capture(pipes.stdout_fd, "stdout");
    spawn_sidecar_log_capture(pipes.stderr_fd, "stderr");
  });
  spawn_exit_monitor(app, *pid, session);
  return {};
}

Result<void> Manager::wait_for_api_port() {
  const auto deadline = std::chrono::steady_clock::now() + PORT_WAIT;
  while (true) {
    if (!desired_running.load()) return fail(START_CANCELLED);
    if (probe_port(config_.port, PORT_WAIT) == PortProbe::Free) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("Screenpipe API port {} is still occupied; refusing to start another process",
                  config_.port);
    }
    std::this_thread::sleep_for(PORT_RETRY);
  }
}

}  // namespace framewell::screenpipe
