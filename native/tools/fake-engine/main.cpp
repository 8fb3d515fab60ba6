// The stand-in capture engine's entry point: `screenpipe record [flags]`.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "fake_engine.h"

namespace {

using fake_engine::Json;

// The application's start-up check refuses an engine of 1 MiB or less (a truncated
// download); the stand-in carries ballast so it passes like the real one.
[[gnu::used]] const volatile unsigned char BALLAST[1'200'000] = {1};

constexpr int MISSING_PERMISSION_EXIT_CODE = 77;

// Flags that take a value; every other "--flag" stands alone.
bool takes_value(std::string_view flag) {
  for (std::string_view known :
       {"--port", "--retention-days", "--audio-transcription-engine", "--hd-fps", "--video-quality",
        "--recording-session-id", "--recording-session-started-at-ms",
        "--recording-session-elapsed-ms", "--recording-session-start-continuous-ns"}) {
    if (flag == known) return true;
  }
  return false;
}

bool parse_options(int argc, char** argv, fake_engine::Options& options) {
  if (argc < 2 || std::string_view(argv[1]) != "record") return false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (!takes_value(flag)) {
      if (flag == "--allow-software-video-encoder") options.allow_software_video_encoder = true;
      if (flag == "--fail-on-missing-permissions") options.fail_on_missing_permissions = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    try {
      if (flag == "--port") options.port = static_cast<std::uint16_t>(std::stoul(value));
      if (flag == "--hd-fps") options.hd_fps = std::stoull(value);
      if (flag == "--recording-session-id") options.recording_session_id = value;
      if (flag == "--recording-session-started-at-ms") {
        options.recording_session_started_at_ms = std::stoll(value);
      }
      if (flag == "--recording-session-elapsed-ms") {
        options.recording_session_elapsed_ms = std::stoll(value);
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

// Leaves the way the script says: an exit code, or a crash by signal.
[[noreturn]] void leave(const fake_engine::Script& script) {
  if (script.crash) {
    fake_engine::print_line(stderr, "Fake engine crashing as scripted");
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  const int code = script.exit_code.value_or(0);
  if (code == MISSING_PERMISSION_EXIT_CODE) {
    fake_engine::print_line(stderr, "Screen recording permission is missing");
  }
  fake_engine::print_line(stdout, fmt::format("Fake engine exiting with {}", code));
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  // Like the real engine: a reader that went away makes writes fail, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The agent's start-up check runs the engine with --help and wants status 0, as the
  // real engine answers.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::printf("usage: screenpipe record [--port N] [flags...]\n");
    return 0;
  }
  fake_engine::Engine engine;
  if (!parse_options(argc, argv, engine.options)) {
    std::fprintf(stderr, "usage: screenpipe record [--port N] [flags...]\n");
    return 2;
  }
  const char* key = std::getenv("RUVUZEPIPE_API_KEY");
  engine.api_key = key != nullptr ? key : "";
  const char* path = std::getenv("PATH");

  Json arguments = Json::array();
  for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
  fake_engine::append_record("launches.jsonl", {{"pid", ::getpid()},
                                                {"argv", arguments},
                                                {"api_key", engine.api_key},
                                                {"path", path != nullptr ? path : ""}});

  const fake_engine::Script script = fake_engine::load_script();
  for (const auto& line : script.stdout_lines) fake_engine::print_line(stdout, line);
  for (const auto& line : script.stderr_lines) fake_engine::print_line(stderr, line);
  const bool leaves = script.crash || script.exit_code.has_value();
  if (leaves && script.exit_after_ms <= 0) leave(script);

  // Signals are taken by one thread with sigwait; every other thread (and ffmpeg) is
  // spared them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::atomic<bool> signal_taken{false};
  std::thread signal_waiter([&] {
    int received = 0;
    sigwait(&stop_signals, &received);
    signal_taken.store(true);
    engine.stopping.store(true);
    fake_engine::stop_local_api();
  });
  std::thread exit_timer([&] {
    if (!leaves) return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(script.exit_after_ms);
    while (!engine.stopping.load()) {
      if (std::chrono::steady_clock::now() >= deadline) leave(script);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::thread writer([&] { fake_engine::write_captures(engine); });

  fake_engine::print_line(stdout,
                          fmt::format("Fake engine recording, pid {}, session {}", ::getpid(),
                                      engine.options.recording_session_id.value_or("none")));
  const bool served = fake_engine::serve_local_api(engine);
  if (!served) {
    fake_engine::print_line(stderr,
                            fmt::format("Cannot listen on 127.0.0.1:{}", engine.options.port));
    std::_Exit(1);
  }
  engine.stopping.store(true);
  writer.join();
  exit_timer.join();
  // The signal thread is still in sigwait when the server stopped for another reason.
  if (!signal_taken.load()) pthread_kill(signal_waiter.native_handle(), SIGTERM);
  signal_waiter.join();
  fake_engine::print_line(stdout, "Fake engine stopped");
  return 0;
}
