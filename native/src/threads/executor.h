// One owned background thread for fire-and-forget work, such as the audits of sync
// actions. Callers hand a job over and return at once; the jobs run one after another, in
// the order they were posted.
//
// Whatever a job throws is caught at the top, logged and forgotten: the next job runs. The
// executor's owner stops it (or destroys it) at shutdown: jobs already queued still run,
// seeing their stop token requested so that a slow one can give up early, and the thread is
// joined. Nothing posted afterwards runs.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

namespace framewell::threads {

class Executor {
 public:
  using Job = std::move_only_function<void(std::stop_token)>;

  // Starts the thread; `name` names it and its log records.
  explicit Executor(std::string name);
  // Stops and joins.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues the job; `what` names it in the record of a failure. False (the job dropped)
  // once the executor is stopping.
  bool post(std::string what, Job job);

  // Runs what is queued, then ends the thread and waits for it. Safe to call twice; never
  // from one of its own jobs.
  void stop();

 private:
  struct Queued {
    std::string what;
    Job job;
  };

  void run(std::stop_token stop);

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Queued> queue_;
  bool stopping_ = false;
  // Last: the thread stops before the queue it reads goes.
  std::jthread thread_;
};

}  // namespace framewell::threads
