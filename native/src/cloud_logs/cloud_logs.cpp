#include "cloud_logs/cloud_logs.h"

#include <utility>

namespace framewell::cloud_logs {

LoggerCell LOGGER;

namespace {

// The references that keep installed instances alive. Never destroyed: threads still
// logging while the process exits must not meet a freed CloudLogs.
struct Owners {
  std::shared_ptr<CloudLogs> current;
  std::vector<std::shared_ptr<CloudLogs>> retired_by_tests;
};

Owners& owners() {
  static auto* instance = new Owners;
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
  return owners().current;
}

bool LoggerCell::set(std::shared_ptr<CloudLogs> logs) {
  if (!logs) return false;
  std::lock_guard lock(mutex_);
  auto& held = owners();
  if (held.current) return false;
  held.current = std::move(logs);
  raw_.store(held.current.get(), std::memory_order_release);
  return true;
}

void LoggerCell::reset_for_tests() {
  std::lock_guard lock(mutex_);
  auto& held = owners();
  raw_.store(nullptr, std::memory_order_release);
  if (held.current) held.retired_by_tests.push_back(std::move(held.current));
  held.current.reset();
}

bool install_logger(std::shared_ptr<CloudLogs> logs) {
  return LOGGER.set(std::move(logs));
}

}  // namespace framewell::cloud_logs
