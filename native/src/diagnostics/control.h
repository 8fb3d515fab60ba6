// What every step of the diagnostics archive build shares: the control that bounds the
// work in time and lets the command call it off, the engine's data folder, and the texts
// the build's failures are reported with.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framewell::diagnostics {

inline constexpr std::string_view kLogTarget = "framewell_poc_lib::diagnostics";

// The deadline and the cancel flag shared by the command and its archive task. The build
// checks it before every step and after every 64 KiB chunk, so a stop takes effect within
// one chunk.
class CollectionControl {
 public:
  explicit CollectionControl(std::chrono::steady_clock::time_point deadline)
      : deadline_(deadline) {}

  // "Diagnostics collection cancelled" once cancelled (that wins), else "Diagnostics
  // collection timed out; retry diagnostics" from the deadline on.
  Result<void> check() const;
  void cancel() { cancelled_.store(true); }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  const std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> cancelled_{false};
};

// The user's home joined with ".screenpipe", or "Could not determine home directory".
Result<std::filesystem::path> screenpipe_data_dir();

// "Failed to write diagnostics bundle: {}" and "Failed to build diagnostics bundle: {}".
std::string io_error(std::string_view cause);
std::string zip_error(std::string_view cause);

}  // namespace framewell::diagnostics
