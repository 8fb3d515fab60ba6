#include "screenpipe/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/time/time.h"

namespace framewell::screenpipe {

namespace {

std::string system_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    case SIGCHLD:
      return "SIGCHLD";
    case SIGCONT:
      return "SIGCONT";
    case SIGSTOP:
      return "SIGSTOP";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGURG:
      return "SIGURG";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGWINCH:
      return "SIGWINCH";
    case SIGIO:
      return "SIGIO";
    case SIGSYS:
      return "SIGSYS";
    default:
      return nullptr;
  }
}

// A pipe whose both ends are close-on-exec: the child gets its end through dup2 only, so
// no other child (ffmpeg, kill) inherits our ends and keeps a stream open.
Result<std::pair<int, int>> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(system_error(errno));
  return std::pair<int, int>{ends[0], ends[1]};
}

// The kernel sends the parent-death signal when the *thread* that forked ends, not the
// process. Engines are started from whatever thread asked (a command, a restart watch that
// then ends), so every fork happens on this one owned thread, which lives as long as the
// process. The program ends through std::_Exit, which runs no static destructor: the thread
// ends with the process, and the engine receives its parent-death signal then. Where static
// destructors do run (a test binary returning from main), they ask it to stop and join it.
class Spawner {
 public:
  // Runs `job` on the spawner thread and returns once it has run.
  void run(const std::function<void()>& job) {
    std::packaged_task<void()> task(job);
    auto finished = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    finished.get();
  }

 private:
  void serve(std::stop_token stop) {
    while (true) {
      std::packaged_task<void()> next;
      {
        std::unique_lock lock(mutex_);
        if (!wake_.wait(lock, stop, [this] { return !jobs_.empty(); })) return;
        next = std::move(jobs_.front());
        jobs_.pop_front();
      }
      next();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::packaged_task<void()>> jobs_;
  // Last, so it starts after the queue exists and is joined before the queue goes.
  std::jthread thread_{[this](std::stop_token stop) { serve(std::move(stop)); }};
};

void on_spawner_thread(const std::function<void()>& job) {
  static Spawner spawner;
  spawner.run(job);
}

}  // namespace

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const {
  return WIFSIGNALED(raw) && WCOREDUMP(raw);
}

std::string ExitStatus::describe() const {
  if (auto exit_code = code()) return fmt::format("exit status: {}", *exit_code);
  if (auto number = signal()) {
    std::string text = fmt::format("signal: {}", *number);
    if (const char* name = signal_name(*number)) text += fmt::format(" ({})", name);
    if (core_dumped()) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", raw);
}

Result<EngineChild> EngineChild::spawn(const std::filesystem::path& program,
                                       const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment,
                                       ChildPipes& pipes) {
  auto out = make_pipe();
  if (!out) return fail(std::move(out.error()));
  auto err = make_pipe();
  if (!err) {
    ::close(out->first);
    ::close(out->second);
    return fail(std::move(err.error()));
  }
  // Carries the exec's error number back; closed by a successful exec.
  auto exec_report = make_pipe();
  if (!exec_report) {
    for (int end : {out->first, out->second, err->first, err->second}) ::close(end);
    return fail(std::move(exec_report.error()));
  }

  // Everything the child touches is made before the fork: after it, only calls that are
  // safe in the child of a threaded process.
  std::string program_text = program.string();
  std::vector<std::string> argv_storage;
  argv_storage.reserve(arguments.size() + 1);
  argv_storage.push_back(program_text);
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : argv_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = environment;
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_t pid = -1;
  int fork_error = 0;
  on_spawner_thread([&] {
    pid = ::fork();
    if (pid < 0) fork_error = errno;
    if (pid != 0) return;
    // The engine must not outlive the agent, however the agent ends (SIGKILL included). If
    // the agent died before this took effect, no signal will ever come: end here instead.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    // Default signal handling whatever our threads have blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // The engine writes what it captures (recordings, its database) owner-only, whatever
    // umask the agent was started with: under 000 everyone could change them.
    ::umask(S_IRWXG | S_IRWXO);
    if (::dup2(out->second, STDOUT_FILENO) < 0 || ::dup2(err->second, STDERR_FILENO) < 0) {
      const int error = errno;
      (void)!::write(exec_report->second, &error, sizeof error);
      ::_exit(127);
    }
    ::execve(program_text.c_str(), argv.data(), envp.data());
    const int error = errno;
    (void)!::write(exec_report->second, &error, sizeof error);
    ::_exit(127);
  });
  ::close(out->second);
  ::close(err->second);
  ::close(exec_report->second);
  int exec_error = fork_error;
  if (pid > 0) {
    ssize_t got = 0;
    do {
      got = ::read(exec_report->first, &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof exec_error)) exec_error = 0;
    if (exec_error != 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(exec_report->first);
  if (exec_error != 0) {
    ::close(out->first);
    ::close(err->first);
    return fail(system_error(exec_error));
  }
  pipes.stdout_fd = out->first;
  pipes.stderr_fd = err->first;
  return EngineChild(pid);
}

EngineChild::EngineChild(EngineChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}

EngineChild& EngineChild::operator=(EngineChild&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  reaped_ = std::exchange(other.reaped_, true);
  return *this;
}

std::optional<std::uint32_t> EngineChild::id() const {
  if (reaped_ || pid_ <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(pid_);
}

Result<std::optional<ExitStatus>> EngineChild::try_wait() {
  if (reaped_) return fail("the process has already been reaped");
  int status = 0;
  pid_t result = 0;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return fail(system_error(errno));
  if (result == 0) return std::optional<ExitStatus>{};
  reaped_ = true;
  return std::optional<ExitStatus>{ExitStatus{status}};
}

Result<void> EngineChild::kill() {
  // Our own child, not yet reaped: the pid cannot have been reused.
  if (reaped_) return {};
  if (::kill(pid_, SIGKILL) != 0) return fail(system_error(errno));
  return {};
}

Result<bool> EngineChild::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (reaped_) return true;
    auto ended = try_wait();
    if (!ended) return fail(std::move(ended.error()));
    if (*ended) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

json::Json process_exit_details(const ExitStatus& status, std::uint32_t pid,
                                std::optional<std::chrono::milliseconds> uptime,
                                const std::optional<std::string>& session) {
  json::Json record = json::Json::object();
  record["core_dumped"] = status.core_dumped();
  record["exit_code"] = status.code() ? json::Json(*status.code()) : json::Json(nullptr);
  record["observed_at_utc"] =
      time::format_rfc3339(time::system_now(), 9, time::UtcSuffix::PlusZero);
  record["pid"] = pid;
  record["recording_session_id"] = session ? json::Json(*session) : json::Json(nullptr);
  record["signal"] = status.signal() ? json::Json(*status.signal()) : json::Json(nullptr);
  record["status"] = status.describe();
  record["uptime_ms"] = uptime ? json::Json(uptime->count()) : json::Json(nullptr);
  return record;
}

}  // namespace framewell::screenpipe
