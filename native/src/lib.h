// The program's start-up: crash reporting first, then the close-to-tray switch, the shell's
// components and the commands, the application context built on a start-up thread of its
// own, and the window event loop on the calling thread. The program ends from inside that
// loop: status 0 after the tray's Quit, 101 when start-up fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/context.h"
#include "base/result.h"
#include "platform/crash_reporting/client.h"
#include "platform/shell/assets.h"
#include "platform/shell/shell.h"

namespace framewell::run {

// What start-up needs of the capture-engine supervisor: a stop that the tray's Quit waits
// for, and the clean-up of the exit event, which waits up to the given time for a start or
// stop under way (whoever asked for it) and is false when it left the forced clean-up out
// because one still ran. Left empty, they reach the supervisor the setup hook built.
struct EngineHooks {
  std::function<void()> stop;
  std::function<bool(std::chrono::steady_clock::duration limit)> cleanup_at_exit;
};

struct StartOptions {
  EngineHooks engine;
  // Forces a second, independent instance (tests run several programs at once).
  bool allow_second_instance = false;
  // The D-Bus name; empty uses the application context's identifier.
  std::string identifier;
  // The command line, the program's name first; the rest are links to open.
  std::vector<std::string> arguments;
  // What the program's build fixed (API key, update key and address, crash reports).
  app::BuildSettings build;
};

// The whole start-up and the event loop; returns the exit status.
int start(const platform::shell::EmbeddedAssetTable& page, StartOptions options = {});

// start() with the command line, then ends the process with its status.
[[noreturn]] void run(const platform::shell::EmbeddedAssetTable& page,
                      const app::BuildSettings& build, std::vector<std::string> arguments);

// Builds the application context with `build` (run::inner in the program) on a thread with an 8 MiB
// stack and waits for it. A failure there ends the process with status 101, its cause on standard
// error and, when `reporter` is given, in a crash report.
using ContextBuilder =
    std::function<ApplicationContext(const platform::shell::EmbeddedAssetTable&)>;
ApplicationContext build_context_on_startup_thread(const platform::shell::EmbeddedAssetTable& page,
                                                   crash_reporting::CrashReporter* reporter,
                                                   const ContextBuilder& build);

}  // namespace framewell::run
