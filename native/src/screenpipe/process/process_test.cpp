#include "screenpipe/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "screenpipe/process/child.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace framewell::screenpipe {
namespace {

// A stand-in agent: this test program run again with this variable set starts an engine
// (`sleep`), writes its pid to the inherited descriptor the variable names and waits to
// be killed. It runs before main, in a fresh process, so none of the test's threads exist.
constexpr const char* kAgentReportFd = "FRAMEWELL_TEST_AGENT_REPORT_FD";
[[maybe_unused]] const bool stand_in_agent = [] {
  const char* report = std::getenv(kAgentReportFd);
  if (report == nullptr) return false;
  ChildPipes pipes;
  auto engine = EngineChild::spawn("/bin/sleep", {"300"}, {}, pipes);
  const pid_t pid = engine ? static_cast<pid_t>(*engine->id()) : -1;
  (void)!::write(std::atoi(report), &pid, sizeof pid);
  while (true) ::pause();
}();

// Waits for `pid`, a child of ours, to end; its wait status, or nothing on time-out.
std::optional<int> wait_for_end(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(EngineChild, DiesWithTheAgentKilledOutright) {
  // Orphans come to this test instead of init, so it can see how the engine ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // Made before the fork: the child of a threaded process may only exec.
  std::string variable = fmt::format("{}={}", kAgentReportFd, report[1]);
  std::vector<char*> environment{variable.data()};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(nullptr);
  char name[] = "agent";
  char* argv[] = {name, nullptr};
  const pid_t agent = ::fork();
  if (agent == 0) {
    ::execve("/proc/self/exe", argv, environment.data());
    ::_exit(127);
  }
  ::close(report[1]);
  pid_t engine = -1;
  ASSERT_EQ(::read(report[0], &engine, sizeof engine), static_cast<ssize_t>(sizeof engine));
  ::close(report[0]);
  ASSERT_GT(engine, 0);

  ::kill(agent, SIGKILL);
  ASSERT_TRUE(wait_for_end(agent, std::chrono::seconds(30)));
  auto ended = wait_for_end(engine, std::chrono::seconds(30));
  if (!ended) ::kill(engine, SIGKILL), ::waitpid(engine, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << "the engine outlived its agent";
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL) << *ended;
}

TEST(EngineChild, OutlivesTheThreadThatStartedIt) {
  ChildPipes pipes;
  std::optional<Result<EngineChild>> engine;
  // As a restart watch does: start the engine, then the thread ends.
  std::thread([&] { engine = EngineChild::spawn("/bin/sleep", {"300"}, {}, pipes); }).join();
  ASSERT_TRUE(engine && *engine) << (engine ? engine->error() : "");
  ::close(pipes.stdout_fd);
  ::close(pipes.stderr_fd);
  // Nothing to wait for: a wrongly tied engine gets its signal as the thread ends.
  EXPECT_FALSE((*engine)->wait_for(std::chrono::milliseconds(500)).value_or(true))
      << "the engine ended with the thread that started it";
  ASSERT_TRUE((*engine)->kill());
  EXPECT_TRUE((*engine)->wait_for(std::chrono::seconds(10)).value_or(false));
}

TEST(EngineChild, AProgramThatCannotRunFailsTheSpawnWithTheSystemsText) {
  ChildPipes pipes;
  auto missing = EngineChild::spawn("/nonexistent/screenpipe", {}, {}, pipes);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(PidFileContent, OnlyAnUnsignedDecimalIsAProcessId) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"4242", 4242},
      {"4242\n", 4242},
      {"  +17 ", 17},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(process::parse_pid(c.text), c.pid);
  }
}

class KillByPid : public support::TempHomeTest {
 protected:
  // A running program at `binary` (a copy of sleep), with its output pipes closed.
  std::optional<EngineChild> run(const std::filesystem::path& binary) {
    std::filesystem::create_directories(binary.parent_path());
    std::filesystem::copy_file("/bin/sleep", binary);
    ChildPipes pipes;
    auto child = EngineChild::spawn(binary.string(), {"30"}, {}, pipes);
    if (!child) return std::nullopt;
    ::close(pipes.stdout_fd);
    ::close(pipes.stderr_fd);
    // Until its exec has run the child is still a copy of this test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (process::process_name(*child->id()) != "screenpipe" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::move(*child);
  }
};

TEST_F(KillByPid, RefusesEverythingThatIsNotOurEngine) {
  const auto engine = home() / "runtime" / "screenpipe";
  // Named like the engine, but another program.
  auto impostor = run(home() / "elsewhere" / "screenpipe");
  ASSERT_TRUE(impostor);
  // 0 would signal our process group, and ids that turn negative every process we may
  // signal; 1 is init; this test's own process is named like the engine too.
  for (std::uint32_t pid : {0u, 1u, 4294967295u, 2147483648u, 4194305u,
                            static_cast<std::uint32_t>(::getpid()), *impostor->id()}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(process::is_engine_process(pid, engine));
    auto killed = process::kill_by_pid_sync(pid, engine);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(),
              fmt::format("Refusing to kill PID {}: not a Screenpipe process", pid));
  }
  EXPECT_FALSE(*impostor->try_wait()) << "the impostor still runs";
  ASSERT_TRUE(impostor->kill());
  EXPECT_TRUE(impostor->wait_for(std::chrono::seconds(60)).value_or(false));

  auto ours = run(engine);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(process::is_engine_process(*ours->id(), engine));
  ASSERT_TRUE(process::kill_by_pid_sync(*ours->id(), engine));
  EXPECT_TRUE(ours->wait_for(std::chrono::seconds(60)).value_or(false));
}

class PidFile : public support::TempHomeTest {};

TEST_F(PidFile, HoldsExactlyTheIdAndItsFolderIsCreated) {
  ASSERT_TRUE(process::write_pid_file(4242));
  const auto path = config_dir() / "velto-framewell" / "screenpipe.pid";
  std::ifstream file(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "4242");
  EXPECT_EQ(process::read_pid_file().value(), std::optional<std::string>("4242"));
  process::remove_pid_file();
  EXPECT_FALSE(std::filesystem::exists(path));
  process::remove_pid_file();  // a missing file is fine
}

TEST(RuntimePath, PutsTheRuntimeFirst) {
  auto path = process::runtime_path_variable("/opt/runtime");
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("/opt/runtime:"));
  auto refused = process::runtime_path_variable("/opt/run:time");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to build PATH for recorder runtime: "));
}

// The engine started with the environment the launch builds reads back its own key and PATH,
// what a program on the desktop needs, and none of the agent's other secrets.
TEST(EngineEnvironment, HoldsWhatTheEngineNeedsAndNoneOfTheAgentsSecrets) {
  struct Variable {
    const char* name;
    const char* value;
  };
  const Variable set[] = {
      {"VELTO_RECORDING_SYSTEM_API_KEY", "agent-api-key-secret-value"},
      {"VITE_SENTRY_DSN", "https://public-secret-value@sentry.example/1"},
      {"RUVUZEPIPE_API_KEY", "inherited-engine-key-secret-value"},
      {"SOME_SERVICE_TOKEN", "service-token-secret-value"},
      {"DISPLAY", ":77"},
      {"HOME", "/home/engine-test"},
      {"VELTO_ENGINE_TEST_PLAIN", "plain-text"},
  };
  std::vector<std::string> environment;
  {
    std::list<support::ScopedEnv> variables;
    for (const Variable& v : set) variables.emplace_back(v.name, v.value);
    environment = process::engine_environment("engine-key-123", "/runtime/bin:/usr/bin");
  }

  ChildPipes pipes;
  auto child = EngineChild::spawn("/usr/bin/env", {}, environment, pipes);
  ASSERT_TRUE(child) << child.error();
  ::close(pipes.stderr_fd);
  std::string seen;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipes.stdout_fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0);
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipes.stdout_fd);
  ASSERT_TRUE(child->wait_for(std::chrono::seconds(30)).value_or(false));

  seen = "\n" + seen;
  for (const char* needed :
       {"\nRUVUZEPIPE_API_KEY=engine-key-123\n", "\nPATH=/runtime/bin:/usr/bin\n",
        "\nDISPLAY=:77\n", "\nVELTO_ENGINE_TEST_PLAIN=plain-text\n",
        "\nHOME=/home/engine-test\n"}) {
    EXPECT_NE(seen.find(needed), std::string::npos) << needed << " not in:" << seen;
  }
  for (const char* withheld : {"VELTO_RECORDING_SYSTEM_API_KEY=", "VITE_SENTRY_DSN=",
                               "SOME_SERVICE_TOKEN=", "secret-value"}) {
    EXPECT_EQ(seen.find(withheld), std::string::npos) << withheld << " in:" << seen;
  }
  // The key and PATH are there once each: the inherited ones were replaced, not joined.
  EXPECT_EQ(seen.find("\nRUVUZEPIPE_API_KEY="), seen.rfind("\nRUVUZEPIPE_API_KEY="));
  EXPECT_EQ(seen.find("\nPATH="), seen.rfind("\nPATH="));
}

TEST(ExitRecord, KeysInOrderAndTheStatusInWords) {
  ChildPipes pipes;
  auto exiting = EngineChild::spawn("/bin/sh", {"-c", "exit 3"}, {}, pipes);
  ASSERT_TRUE(exiting);
  ::close(pipes.stdout_fd);
  ::close(pipes.stderr_fd);
  ASSERT_TRUE(exiting->wait_for(std::chrono::seconds(60)).value_or(false));
  auto killed = EngineChild::spawn("/bin/sh", {"-c", "sleep 30"}, {}, pipes);
  ASSERT_TRUE(killed);
  ::close(pipes.stdout_fd);
  ::close(pipes.stderr_fd);
  const auto pid = *killed->id();
  ASSERT_TRUE(killed->kill());
  ASSERT_TRUE(killed->wait_for(std::chrono::seconds(60)).value_or(false));
  EXPECT_FALSE(killed->id()) << "reaped";

  const auto exit_record =
      process_exit_details(ExitStatus{3 << 8}, 77, std::chrono::milliseconds(1500), "s-1");
  std::vector<std::string> keys;
  for (auto it = exit_record.begin(); it != exit_record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"core_dumped", "exit_code", "observed_at_utc", "pid",
                                      "recording_session_id", "signal", "status", "uptime_ms"}));
  EXPECT_EQ(exit_record["exit_code"], 3);
  EXPECT_EQ(exit_record["status"], "exit status: 3");
  EXPECT_EQ(exit_record["uptime_ms"], 1500);
  EXPECT_TRUE(exit_record["signal"].is_null());

  const auto signal_record =
      process_exit_details(ExitStatus{SIGKILL}, pid, std::nullopt, std::nullopt);
  EXPECT_EQ(signal_record["status"], "signal: 9 (SIGKILL)");
  EXPECT_EQ(signal_record["signal"], 9);
  EXPECT_TRUE(signal_record["exit_code"].is_null());
  EXPECT_TRUE(signal_record["uptime_ms"].is_null());
  EXPECT_TRUE(signal_record["recording_session_id"].is_null());
  EXPECT_EQ(ExitStatus{SIGABRT | 0x80}.describe(), "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace framewell::screenpipe
