// Cloud-log start-up, once per process from the logging set-up: prepares the failure
// folder and settles failure files an earlier run left half written, starts the log queue
// thread and the delivery task, publishes the cloud logger's shared state in `LOGGER` and
// hands back the sink that the global logger adds as its cloud output.
//
// The returned handle owns both threads: destroying it (or `stop`) ends delivery at once,
// cancelling a request in flight, then stores what the queue thread was handed and ends
// it. Undelivered events wait in the database and the failure folder for the next run.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "base/time/clock.h"
#include "cloud_logs/sink.h"
#include "threads/loop.h"

namespace framewell::cloud_logs {

inline constexpr std::string_view kQueueFileName = "cloud-logs.sqlite";

class CloudLogging {
 public:
  CloudLogging(std::shared_ptr<Sink> sink, threads::Loop queue_thread, threads::Loop delivery);
  CloudLogging(CloudLogging&&) noexcept = default;
  CloudLogging& operator=(CloudLogging&&) noexcept = default;
  ~CloudLogging();

  // The cloud output for the global logger.
  const std::shared_ptr<Sink>& sink() const { return sink_; }
  // Stops delivery, then the queue thread. Safe to call twice.
  void stop();

 private:
  std::shared_ptr<Sink> sink_;
  threads::Loop queue_thread_;
  threads::Loop delivery_;
};

// Starts cloud logging with its files in `directory` (the application data directory).
// Fails with the system's error text when the failure folder cannot be prepared, and with
// "Cloud logger already initialized" on a second call. A queue database that cannot be
// opened does not fail the start-up: the queue thread reports it.
Result<CloudLogging> init(const std::filesystem::path& directory,
                          base::Clock& clock = base::real_clock());

// Turns the ".pending" failure files of an earlier run into ".json" files when they are
// complete; incomplete ones stay and are reported on standard error.
Result<void> settle_pending_failures(const std::filesystem::path& failure_dir);

}  // namespace framewell::cloud_logs
