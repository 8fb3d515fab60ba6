// Runs one of the runtime's executables briefly to prove that it starts: by its full path,
// with one argument, standard input from the null device and its output read and dropped.
// A child that outlives the deadline, or the caller's stop, is killed with everything it
// started and reaped, so no probe process is ever left behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string_view>

#include "base/result.h"

namespace framewell::runtime {

struct ProbeOutcome {
  enum class Kind { Exited, Signalled, TimedOut, Stopped };
  Kind kind = Kind::Exited;
  // The exit status when the child exited, the signal number when one ended it.
  int code = 0;

  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// Fails with the system's error text only when the child could not be started.
Result<ProbeOutcome> run_probe(const std::filesystem::path& executable, std::string_view argument,
                               std::chrono::milliseconds deadline, std::stop_token stop = {});

}  // namespace framewell::runtime
