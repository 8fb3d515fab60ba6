// Empties the process-wide cloud logger cell, so a test can install a fresh logger. The
// instances it held stay alive until the test program ends, so pointers handed out before
// stay valid.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "cloud_logs/cloud_logs.h"

namespace framewell::cloud_logs {

struct LoggerCellAccess {
  static void empty(LoggerCell& cell) {
    static std::mutex retired_mutex;
    static auto* retired = new std::vector<std::shared_ptr<CloudLogs>>;
    auto held = cell.shared();
    {
      std::lock_guard lock(retired_mutex);
      if (held) retired->push_back(std::move(held));
    }
    std::lock_guard lock(cell.mutex_);
    cell.raw_.store(nullptr, std::memory_order_release);
  }
};

}  // namespace framewell::cloud_logs

namespace framewell::support {

inline void empty_logger_cell() {
  cloud_logs::LoggerCellAccess::empty(cloud_logs::LOGGER);
}

}  // namespace framewell::support
