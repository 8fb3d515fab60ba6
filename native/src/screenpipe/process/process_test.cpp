#include "screenpipe/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "screenpipe/process/child.h"
#include "support/temp_home.h"

namespace framewell::screenpipe {
namespace {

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
    for (int i = 0; i < 500 && process::process_name(*child->id()) != "screenpipe"; ++i) {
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
              fmt::format("Refusing to kill PID {}: not a Ruvuzepipe process", pid));
  }
  EXPECT_FALSE(*impostor->try_wait()) << "the impostor still runs";
  ASSERT_TRUE(impostor->kill());
  EXPECT_TRUE(impostor->wait_for(std::chrono::seconds(5)).value_or(false));

  auto ours = run(engine);
  ASSERT_TRUE(ours);
  EXPECT_TRUE(process::is_engine_process(*ours->id(), engine));
  ASSERT_TRUE(process::kill_by_pid_sync(*ours->id(), engine));
  EXPECT_TRUE(ours->wait_for(std::chrono::seconds(5)).value_or(false));
}

class PidFile : public support::TempHomeTest {};

TEST_F(PidFile, HoldsExactlyTheIdAndItsFolderIsCreated) {
  process::write_pid_file(4242);
  const auto path = config_dir() / "velto-framewell" / "screenpipe.pid";
  std::ifstream file(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "4242");
  EXPECT_EQ(process::read_pid_file(), "4242");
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

TEST(ExitRecord, KeysInOrderAndTheStatusInWords) {
  ChildPipes pipes;
  auto exiting = EngineChild::spawn("/bin/sh", {"-c", "exit 3"}, {}, pipes);
  ASSERT_TRUE(exiting);
  ::close(pipes.stdout_fd);
  ::close(pipes.stderr_fd);
  ASSERT_TRUE(exiting->wait_for(std::chrono::seconds(5)).value_or(false));
  auto killed = EngineChild::spawn("/bin/sh", {"-c", "sleep 30"}, {}, pipes);
  ASSERT_TRUE(killed);
  ::close(pipes.stdout_fd);
  ::close(pipes.stderr_fd);
  const auto pid = *killed->id();
  ASSERT_TRUE(killed->kill());
  ASSERT_TRUE(killed->wait_for(std::chrono::seconds(5)).value_or(false));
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
