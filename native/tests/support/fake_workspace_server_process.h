// The fake workspace server run as its own process (fake-workspace-server), as the demo and
// the page's end-to-end tests start it: spawned with its arguments, asked for its address,
// stopped by signal. Killed and reaped when dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace framewell::test_support {

class FakeWorkspaceServerProcess {
 public:
  FakeWorkspaceServerProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~FakeWorkspaceServerProcess();
  FakeWorkspaceServerProcess(const FakeWorkspaceServerProcess&) = delete;
  FakeWorkspaceServerProcess& operator=(const FakeWorkspaceServerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The first line the server prints (its address), or empty if none came within the
  // time-out.
  std::string read_url(std::chrono::milliseconds timeout);
  // Sends SIGTERM and waits for the exit; the exit status, or -1 if it did not exit in time.
  int terminate(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

}  // namespace framewell::test_support
