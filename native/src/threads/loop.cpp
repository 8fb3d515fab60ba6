#include "threads/loop.h"

#include <pthread.h>

#include <exception>
#include <optional>

#include "observability/log.h"

namespace framewell::threads {

using base::Interval;
namespace {

constexpr std::string_view kLogTarget = "framewell_poc_lib::threads::loop";

// One round, with whatever it throws turned into a log record.
bool run_round(const std::string& name, Loop::Round& round, std::stop_token stop) {
  try {
    return round(std::move(stop));
  } catch (const std::exception& error) {
    observability::log_error(kLogTarget, "Loop {} failed: {}", name, error.what());
  } catch (...) {
    observability::log_error(kLogTarget, "Loop {} failed", name);
  }
  return true;
}

void name_this_thread(const std::string& name) {
  // The kernel keeps 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

Loop::Loop(std::string name, Clock* clock, LoopSchedule schedule, Round round) {
  // The schedule starts now, not when the thread first runs.
  std::optional<Interval> interval;
  if (clock) interval.emplace(*clock, schedule.period, schedule.missed, schedule.first_delay);
  thread_ = std::jthread([name = std::move(name), interval = std::move(interval),
                          round = std::move(round)](std::stop_token stop) mutable {
    name_this_thread(name);
    while (!stop.stop_requested()) {
      if (interval && !interval->tick(stop)) return;
      if (!run_round(name, round, stop)) return;
    }
  });
}

void Loop::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace framewell::threads
