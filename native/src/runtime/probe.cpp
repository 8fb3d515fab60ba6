#include "runtime/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/child_environment.h"

namespace framewell::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// A stop is noticed within this long even when the child is silent.
constexpr std::chrono::milliseconds kStopCheckInterval{50};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Reads whatever is there and drops it; false at end of file.
bool drain(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count > 0) continue;
    if (count < 0 && errno == EINTR) continue;
    return count < 0 && errno == EAGAIN;
  }
}

ProbeOutcome outcome_of(int status) {
  if (WIFSIGNALED(status)) return {ProbeOutcome::Kind::Signalled, WTERMSIG(status)};
  return {ProbeOutcome::Kind::Exited, WEXITSTATUS(status)};
}

// The child leads its own process group, so killing the group also ends anything it
// started (a shell script's own children) that would otherwise outlive the probe. The
// group is killed before the child is reaped: until then its id cannot be reused, so the
// signal cannot reach an unrelated process.
int kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

Result<ProbeOutcome> run_probe(const std::filesystem::path& executable, std::string_view argument,
                               std::chrono::milliseconds deadline, std::stop_token stop) {
  auto out = make_pipe();
  if (!out) return fail(std::move(out.error()));
  auto err = make_pipe();
  if (!err) return fail(std::move(err.error()));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write_end.get(), STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  std::string path = executable.string();
  std::string arg(argument);
  std::array<char*, 3> argv{path.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // glibc reports a failed exec (missing file, no execute permission) here, not later.
  // The probe is the engine's own program: it sees our environment minus our secrets, as
  // every child does.
  auto environment = environment::child_environment();
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(),
                                    environment::as_environment_block(environment).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return fail(std::strerror(spawned));
  const auto expires = Clock::now() + deadline;

  out->write_end.reset();
  err->write_end.reset();
  ::fcntl(out->read_end.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err->read_end.get(), F_SETFL, O_NONBLOCK);
  Fd exit_notice(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  bool out_open = true;
  bool err_open = true;
  bool exited = false;
  // The probe is done when the child has exited and both pipes are at end of file.
  while (!exited || out_open || err_open) {
    if (stop.stop_requested()) {
      kill_group_and_reap(pid);
      return ProbeOutcome{ProbeOutcome::Kind::Stopped, 0};
    }
    const auto now = Clock::now();
    if (now >= expires) {
      kill_group_and_reap(pid);
      return ProbeOutcome{ProbeOutcome::Kind::TimedOut, 0};
    }
    const auto wait =
        std::min(std::chrono::duration_cast<std::chrono::milliseconds>(expires - now) +
                     std::chrono::milliseconds{1},
                 kStopCheckInterval);
    std::array<pollfd, 3> watched{};
    nfds_t count = 0;
    if (!exited && exit_notice.get() >= 0) watched[count++] = {exit_notice.get(), POLLIN, 0};
    if (out_open) watched[count++] = {out->read_end.get(), POLLIN, 0};
    if (err_open) watched[count++] = {err->read_end.get(), POLLIN, 0};
    ::poll(watched.data(), count, static_cast<int>(wait.count()));
    if (out_open) out_open = drain(out->read_end.get());
    if (err_open) err_open = drain(err->read_end.get());
    if (!exited) exited = has_exited(pid);
  }
  // Anything the child left running in its group goes with it.
  return outcome_of(kill_group_and_reap(pid));
}

}  // namespace framewell::runtime
