#include "cloud_logs/cloud_logs.h"

#include <utility>

namespace framewell::cloud_logs {

LoggerCell LOGGER;

namespace {

// The reference that keeps the installed instance alive. Never destroyed: threads still
// logging while the process exits must not meet a freed CloudLogs.
std::shared_ptr<CloudLogs>& owner() {
  static auto* instance = new std::shared_ptr<CloudLogs>;
  return *instance;
}

}  // namespace

CloudLogs::CloudLogs(std::filesystem::path failure_dir, std::string app_run_id,
                     std::shared_ptr<QueueChannel> commands,
                     std::shared_ptr<std::atomic<std::uint64_t>> dropped)
    : failure_dir(std::move(failure_dir)),
      app_run_id(std::move(app_run_id)),
      commands(std::move(commands)),
      dropped(std::move(dropped)) {}

std::shared_ptr<CloudLogs> LoggerCell::shared() const {
  std::lock_guard lock(mutex_);
  if (raw_.load(std::memory_order_acquire) == nullptr) return nullptr;
  return owner();
}

bool LoggerCell::set(std::shared_ptr<CloudLogs> logs) {
  if (!logs) return false;
  std::lock_guard lock(mutex_);
  // The cell is filled when it points somewhere: what empties it between tests
  // (support/logger_cell.h) keeps the instance it held alive itself.
  if (raw_.load(std::memory_order_acquire) != nullptr) return false;
  owner() = std::move(logs);
  raw_.store(owner().get(), std::memory_order_release);
  return true;
}

bool install_logger(std::shared_ptr<CloudLogs> logs) {
  return LOGGER.set(std::move(logs));
}

}  // namespace framewell::cloud_logs
