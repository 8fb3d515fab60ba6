// The log queue thread "recorder-log-queue": it alone opens the queue database and serves
// the commands of the bounded channel one at a time, in channel order: the sink's events
// to store and the delivery task's requests for a batch and an acknowledgement.
//
// Stopping it ends the wait for the next command at once; the events already in the
// channel are stored before the thread ends, requests still waiting get no answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "cloud_logs/cloud_logs.h"
#include "threads/loop.h"

namespace framewell::cloud_logs {

inline constexpr std::string_view kQueueThreadName = "recorder-log-queue";

// The thread's body: opens the queue at `database` and serves `commands` until the channel
// is closed or `stop` fires. When the queue cannot be opened it prints "Cloud log queue
// unavailable: {}" and closes the channel, so later sends fail and are counted as lost.
void serve_queue(const std::filesystem::path& database, QueueChannel& commands,
                 std::atomic<std::uint64_t>& dropped, std::stop_token stop);

// Starts the thread; the returned loop owns it and stops it when destroyed.
threads::Loop start_queue_thread(std::filesystem::path database,
                                 std::shared_ptr<QueueChannel> commands,
                                 std::shared_ptr<std::atomic<std::uint64_t>> dropped);

}  // namespace framewell::cloud_logs
