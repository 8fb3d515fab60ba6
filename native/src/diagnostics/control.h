// What every step of the diagnostics archive build shares: the control that bounds the
// work in time and lets the command call it off, the engine's data folder, and the texts
// the build's failures are reported with.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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

// Sets the control's cancel flag however its holder's scope ends (a reply, a failure, a
// throw), so an archive build still running after its phase gave up stops at its next
// check.
class CancelGuard {
 public:
  explicit CancelGuard(std::shared_ptr<CollectionControl> control) : control_(std::move(control)) {}
  ~CancelGuard() { control_->cancel(); }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  std::shared_ptr<CollectionControl> control_;
};

// The user's home joined with ".screenpipe", or "Could not determine home directory".
Result<std::filesystem::path> screenpipe_data_dir();

// "Failed to write diagnostics bundle: {}" and "Failed to build diagnostics bundle: {}".
std::string io_error(std::string_view cause);
std::string zip_error(std::string_view cause);

}  // namespace framewell::diagnostics
