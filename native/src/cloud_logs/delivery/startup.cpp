#include "cloud_logs/delivery/startup.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/ids.h"
#include "base/standard_error.h"
#include "cloud_logs/delivery/delivery.h"
#include "cloud_logs/delivery/queue_thread.h"
#include "cloud_logs/failure_file.h"

namespace framewell::cloud_logs {

namespace {

void print_line(const std::string& line) {
  standard_error::print_line(std::string_view(line));
}

// A complete ".pending" file becomes ".json": its bytes are synced first, so the new name
// never points at a file that could still be torn.
Result<void> settle(const std::filesystem::path& pending) {
  if (auto synced = sync_file(pending); !synced) return fail(synced.error());
  std::filesystem::path complete = pending;
  complete.replace_extension(kFailureExtension);
  std::error_code error;
  std::filesystem::rename(pending, complete, error);
  if (error) return fail(error.message());
  return {};
}

}  // namespace

Result<void> settle_pending_failures(const std::filesystem::path& failure_dir) {
  std::error_code error;
  std::filesystem::directory_iterator listing(failure_dir, error);
  if (error) return fail(error.message());
  for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) return fail(error.message());
    const std::filesystem::path path = it->path();
    if (path.extension() != kPendingExtension) continue;
    // Read on the main thread before the signal watch runs: a FIFO or a device here must
    // neither hold the start nor fill memory, so it is read as unreadable and left alone.
    auto text = fs::read_state_file(path);
    if (!text || !parse_pending_failure(*text)) {
      print_line(fmt::format("Incomplete failure log retained at {}", path.string()));
      continue;
    }
    // One file that cannot be settled must not keep cloud logging off on every start: it
    // stays for the next start-up.
    if (auto settled = settle(path); !settled)
      print_line(fmt::format("Failure log could not be settled at {}: {}", path.string(),
                             settled.error()));
  }
  if (error) return fail(error.message());
  return {};
}

CloudLogging::CloudLogging(std::shared_ptr<Sink> sink, threads::Loop queue_thread,
                           threads::Loop delivery)
    : sink_(std::move(sink)),
      queue_thread_(std::move(queue_thread)),
      delivery_(std::move(delivery)) {}

CloudLogging::~CloudLogging() {
  stop();
}

void CloudLogging::stop() {
  // Delivery first: it may be waiting for the queue thread.
  delivery_.stop();
  queue_thread_.stop();
}

Result<CloudLogging> init(const std::filesystem::path& directory, base::Clock& clock) {
  const std::filesystem::path queue_path = directory / kQueueFileName;
  std::filesystem::path failure_dir = queue_path;
  failure_dir.replace_extension("failures");

  // Owner-only, the application's folder above it too, whatever the umask: failure files
  // hold what was logged.
  if (auto made = fs::create_owner_only_dirs(failure_dir); !made)
    return fail(std::move(made.error()));
  if (auto settled = settle_pending_failures(failure_dir); !settled) return fail(settled.error());
  if (auto synced = sync_directory(failure_dir); !synced) return fail(synced.error());
  if (auto synced = sync_directory(directory); !synced) return fail(synced.error());

  auto commands = std::make_shared<QueueChannel>(QUEUE_COMMAND_CAPACITY);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  threads::Loop queue_thread = start_queue_thread(queue_path, commands, dropped);

  auto logs = std::make_shared<CloudLogs>(failure_dir, ids::new_uuid_v4(), commands, dropped);
  if (!install_logger(logs)) {
    // The thread started for nothing; the loop's destructor stops and joins it.
    return fail("Cloud logger already initialized");
  }
  threads::Loop delivery = start_delivery(logs, clock);
  return CloudLogging(std::make_shared<Sink>(std::move(logs)), std::move(queue_thread),
                      std::move(delivery));
}

}  // namespace framewell::cloud_logs
