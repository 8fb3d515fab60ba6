// Starts the stand-in capture engine (native/tools/fake-engine) as a real child process for
// end-to-end tests, steers it through its script file and reads back what it recorded:
// its launches, the local API requests it received and everything it printed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace framewell::support {

// The runtime folder the build installs the stand-in into.
std::filesystem::path fake_engine_runtime_dir();

// A TCP port on 127.0.0.1 that the kernel chose (port 0) and that stays this process's
// until it ends: a bound socket that never listens holds it, so neither another test's
// port-0 bind nor an outgoing connection takes it between now and an engine's start or
// restart, while a server this test starts there still binds it (the holder allows both
// SO_REUSEADDR and cpp-httplib's SO_REUSEPORT) and a connection to it is refused.
std::uint16_t unused_loopback_port();

class FakeEngineProcess {
 public:
  // `work_dir` holds the script, the state folder and the captured output.
  explicit FakeEngineProcess(std::filesystem::path work_dir);
  // Kills the engine if it still runs.
  ~FakeEngineProcess();
  FakeEngineProcess(const FakeEngineProcess&) = delete;
  FakeEngineProcess& operator=(const FakeEngineProcess&) = delete;

  // Replaces the script; the engine reads it afresh whenever it matters.
  void script(const nlohmann::json& script) const;

  // `screenpipe record --port <port> [extra...]` with HOME, RUVUZEPIPE_API_KEY, a PATH
  // that starts with the runtime folder, and the script and state locations. Throws when
  // the spawn fails.
  void start(std::uint16_t port, const std::string& api_key,
             const std::vector<std::string>& extra_args = {});
  pid_t pid() const { return pid_; }
  bool running();

  // Waits until GET /health answers; false after `timeout`.
  bool wait_until_serving(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Sends SIGTERM (or `signal`) and waits; the wait status.
  int stop(int signal = 15);
  // Waits for the engine to leave on its own; the wait status, or nullopt after `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // Everything printed to standard output and error so far, bytes as written.
  std::string output() const;
  // One JSON value per line of the state file ("launches.jsonl", "requests.jsonl").
  std::vector<nlohmann::json> records(const std::string& file_name) const;

  const std::filesystem::path& work_dir() const { return work_dir_; }

 private:
  std::filesystem::path work_dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace framewell::support
