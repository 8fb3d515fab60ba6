#include "support/fake_engine_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

extern char** environ;

namespace framewell::support {

namespace {

// A file that does not exist yet reads as an empty string, so output and records can be asked for
// before the engine has written anything.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::filesystem::path fake_engine_runtime_dir() {
#ifdef FAKE_ENGINE_RUNTIME_DIR
  return FAKE_ENGINE_RUNTIME_DIR;
#else
  throw std::runtime_error("the stand-in engine is not part of this build");
#endif
}

std::uint16_t unused_loopback_port() {
  // Closed only when the process ends, which takes the reservation with it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket to reserve a loopback port with");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // Zero-initialising leaves the port at 0, which makes bind pick a free one; getsockname then
  // overwrites this struct with the port chosen.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no loopback port to reserve");
  }
  return ntohs(address.sin_port);
}

FakeEngineProcess::FakeEngineProcess(std::filesystem::path work_dir)
    : work_dir_(std::move(work_dir)) {
  std::filesystem::create_directories(work_dir_);
  // An empty script exists from the start, so an engine launched without an explicit script still
  // finds a valid JSON object.
  script(nlohmann::json::object());
}

FakeEngineProcess::~FakeEngineProcess() {
  // The running check also reaps a child that has already exited, in which case there is nothing
  // left to kill.
  if (pid_ > 0 && running()) stop(SIGKILL);
}

void FakeEngineProcess::script(const nlohmann::json& script) const {
  // Replaced whole, so the engine never reads half a script.
  const auto path = work_dir_ / "script.json";
  const auto temporary = work_dir_ / "script.json.tmp";
  std::ofstream(temporary) << script.dump();
  // A rename within one folder replaces the target atomically: a reader sees the old script or the
  // new one.
  std::filesystem::rename(temporary, path);
}

void FakeEngineProcess::start(std::uint16_t port, const std::string& api_key,
                              const std::vector<std::string>& extra_args) {
  port_ = port;
  const auto runtime = fake_engine_runtime_dir();
  std::vector<std::string> args = {(runtime / "screenpipe").string(), "record", "--port",
                                   std::to_string(port)};
  args.insert(args.end(), extra_args.begin(), extra_args.end());

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Both variables are appended again below. If the inherited entries stayed, the child would
    // hold two of each, and getenv would find the inherited one first.
    if (text.starts_with("PATH=") || text.starts_with("RUVUZEPIPE_API_KEY=")) continue;
    env.emplace_back(text);
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + runtime.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  env.push_back("RUVUZEPIPE_API_KEY=" + api_key);
  env.push_back("FAKE_ENGINE_SCRIPT=" + (work_dir_ / "script.json").string());
  env.push_back("FAKE_ENGINE_STATE_DIR=" + (work_dir_ / "state").string());
  // The stand-in is built with the sanitizers in the dev build; its exit code must be its own.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");

  // The pointers refer to the strings' own buffers, so args and env must be complete before this
  // point and stay untouched until the spawn; another push_back could move them.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const auto output = (work_dir_ / "output.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of earlier launches when the same object starts the engine again.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // File actions run in the order added, so standard error is duplicated from the log just opened
  // and both streams share one file offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the stand-in engine");
}

bool FakeEngineProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Zero means the child exists and has not changed state. Any other result ends the tracking and
  // drops the status, so call wait_for_exit rather than this when the exit code matters.
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

bool FakeEngineProcess::wait_until_serving(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  while (std::chrono::steady_clock::now() < deadline) {
    // Any HTTP reply counts, even an error status; a refused connection or a time-out gives an
    // empty result and another try after 50 ms.
    if (auto reply = client.Get("/health"); reply) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Returns the raw wait status, to be read with WIFEXITED and its relatives: an exit code of 3
// arrives as 768, death by SIGKILL as 9. With no child to stop it returns -1.
int FakeEngineProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

// Polls every 20 ms. Without a tracked child it still waits out the whole timeout before returning
// nullopt.
std::optional<int> FakeEngineProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string FakeEngineProcess::output() const {
  return read_whole(work_dir_ / "output.log");
}

std::vector<nlohmann::json> FakeEngineProcess::records(const std::string& file_name) const {
  std::vector<nlohmann::json> records;
  std::istringstream lines(read_whole(work_dir_ / "state" / file_name));
  for (std::string line; std::getline(lines, line);) {
    // A line that is not valid JSON throws here, which includes a last line the engine has only
    // half written.
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

}  // namespace framewell::support
