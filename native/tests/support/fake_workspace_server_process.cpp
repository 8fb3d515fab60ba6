/*
 * Spawns the server program with its standard output on a pipe, reads the address from that pipe
 * and ends the process by signal. pid_ above zero means a child that has not been reaped yet;
 * terminate clears it once it has the exit status, and otherwise the destructor kills and reaps.
 */
#include "support/fake_workspace_server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace framewell::test_support {

using Clock = std::chrono::steady_clock;

FakeWorkspaceServerProcess::FakeWorkspaceServerProcess(const std::string& program,
                                                       const std::vector<std::string>& arguments) {
  // Close-on-exec keeps both ends out of the child; the duplicate made on its standard output does
  // not inherit the flag.
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // With this copy left open, read_url would not see end of file when the child exits.
  close(pipe_ends[1]);
  stdout_ = pipe_ends[0];
}

FakeWorkspaceServerProcess::~FakeWorkspaceServerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (stdout_ >= 0) close(stdout_);
}

std::string FakeWorkspaceServerProcess::read_url(std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd readable{stdout_, POLLIN, 0};
    if (poll(&readable, 1, 50) <= 0) continue;
    char c = 0;
    if (read(stdout_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

int FakeWorkspaceServerProcess::terminate(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The system may reuse a reaped pid, so the destructor must not signal it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace framewell::test_support
