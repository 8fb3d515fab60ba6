// The cloud logger's shared state: one per process, created by the cloud-log start-up and
// shared by the logger cell `LOGGER`, the sink and the delivery task; and the commands the
// sink and the delivery task send to the log queue thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/concurrency/channel.h"
#include "base/result.h"
#include "cloud_logs/scope.h"

namespace framewell::cloud_logs {

struct QueueCommand {
  // A new event to store; nobody waits for it.
  struct Append {
    Scope scope;
    nlohmann::json event;
  };
  // The next batch body for this user and server, or an error text.
  struct Batch {
    std::string owner;
    std::string endpoint;
    std::promise<Result<nlohmann::json>> reply;
  };
  // Marks the accepted events of a posted batch as delivered.
  struct Acknowledge {
    nlohmann::json batch;
    std::vector<std::string> accepted_ids;
    std::promise<Result<void>> reply;
  };

  std::variant<Append, Batch, Acknowledge> command;
};

inline constexpr std::size_t QUEUE_COMMAND_CAPACITY = 128;
// Complete failure files kept in the folder before the oldest are dropped.
inline constexpr std::size_t MAX_FAILURE_FILES = 1000;

// Where and as whom the delivery task uploads (cloud_logs/delivery/upload_target.h). Only
// the delivery side needs the workspace-server client, so this folder does not depend on it.
struct UploadTarget;
using QueueChannel = base::BoundedChannel<QueueCommand>;

// A value with the one mutex that guards it. Hold the lock only to copy, replace or
// append; never across I/O, and never two of these at once.
template <typename T>
struct Guarded {
  mutable std::mutex mutex;
  T value{};
};

struct CloudLogs {
  CloudLogs(std::filesystem::path failure_dir, std::string app_run_id,
            std::shared_ptr<QueueChannel> commands,
            std::shared_ptr<std::atomic<std::uint64_t>> dropped);

  // Where the sink writes failure files.
  const std::filesystem::path failure_dir;
  // Identifies this run of the program in every event.
  const std::string app_run_id;
  // The sending side of the queue thread's channel.
  const std::shared_ptr<QueueChannel> commands;
  // Events lost before reaching the queue; the queue thread moves the count into its
  // database.
  const std::shared_ptr<std::atomic<std::uint64_t>> dropped;
  // In force wherever no per-thread scope is set.
  Guarded<Scope> default_scope;
  // In the order remembered; never shrinks. The sink holds this lock while it masks one
  // record, so a secret remembered during that masking applies to every later record.
  Guarded<std::vector<std::string>> secrets;
  // The sink takes the next number for every event it builds.
  std::atomic<std::uint64_t> sequence{0};
  // How many failure files the folder keeps; past it the oldest go and count as dropped.
  // Changed only by tests.
  std::atomic<std::size_t> failure_file_limit{MAX_FAILURE_FILES};
  // Set by `configure`; one target at a time, never cleared.
  Guarded<std::shared_ptr<const UploadTarget>> upload_target;
};

// The process-wide cell holding the one CloudLogs. Empty until start-up fills it; the program
// never empties or replaces it afterwards (tests do, through support/logger_cell.h).
class LoggerCell {
 public:
  constexpr LoggerCell() = default;
  LoggerCell(const LoggerCell&) = delete;
  LoggerCell& operator=(const LoggerCell&) = delete;

  // Null before start-up. Once set, the pointer stays valid until the process ends.
  CloudLogs* get() const noexcept { return raw_.load(std::memory_order_acquire); }
  std::shared_ptr<CloudLogs> shared() const;
  // False (and `logs` is not kept) when the cell is already filled.
  bool set(std::shared_ptr<CloudLogs> logs);

 private:
  friend struct LoggerCellAccess;

  std::atomic<CloudLogs*> raw_{nullptr};
  mutable std::mutex mutex_;
};

extern LoggerCell LOGGER;

// Fills LOGGER; only the first call succeeds.
bool install_logger(std::shared_ptr<CloudLogs> logs);

}  // namespace framewell::cloud_logs
