#include "screenpipe/tasks.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "observability/log.h"

namespace framewell::screenpipe {

namespace {
constexpr std::string_view LOG_TARGET = "framewell_poc_lib::screenpipe::manager";
// The parked flag of the task running on this thread, if it is one.
thread_local std::atomic<bool>* current_parked = nullptr;

// Joins the threads of tasks whose last handle was dropped on the task's own thread, where
// joining would end the process. Its own thread is owned like any other: static
// destruction stops it after it has joined what it holds.
class Reaper {
 public:
  void adopt(std::jthread thread) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(thread));
    }
    changed_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    for (;;) {
      std::vector<std::jthread> batch;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, stop, [&] { return !pending_.empty(); });
        if (pending_.empty()) return;
        batch.swap(pending_);
      }
      for (auto& thread : batch) thread.join();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::jthread> pending_;
  // Last, so it starts after and stops before the members it uses.
  std::jthread worker_{[this](std::stop_token stop) { run(std::move(stop)); }};
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}
}  // namespace

Task::Parked::Parked() {
  if (current_parked != nullptr) current_parked->store(true);
}

Task::Parked::~Parked() {
  if (current_parked != nullptr) current_parked->store(false);
}

void Task::wait_until_finished_or_parked() const {
  if (is_current_thread()) return;
  while (!finished_->load() && !parked_->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Task::Task(std::string name, std::move_only_function<void(std::stop_token)> body)
    : thread_([finished = finished_, parked = parked_, name = std::move(name),
               body = std::move(body)](std::stop_token stop) mutable {
        current_parked = parked.get();
        try {
          body(std::move(stop));
        } catch (const std::exception& error) {
          observability::log_error(LOG_TARGET, "{} failed: {}", name, error.what());
        } catch (...) {
          observability::log_error(LOG_TARGET, "{} failed", name);
        }
        current_parked = nullptr;
        finished->store(true);
      }) {}

Task::~Task() {
  if (!thread_.joinable()) return;
  if (is_current_thread()) {
    // Never reached by design: OwnedTasks keeps a task that hands its own handle over, and
    // no task destroys its own handle. Joining here would end the process.
    observability::log_error(LOG_TARGET, "a background task dropped its own handle");
    reaper().adopt(std::move(thread_));
    return;
  }
  stop_and_join();
}

void Task::stop_and_join() {
  if (!thread_.joinable() || is_current_thread()) return;
  thread_.request_stop();
  thread_.join();
}

void OwnedTasks::adopt(std::unique_ptr<Task> task) {
  std::vector<std::unique_ptr<Task>> finished;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [&](std::unique_ptr<Task>& kept) {
      if (!kept->finished() || kept->is_current_thread()) return false;
      finished.push_back(std::move(kept));
      return true;
    });
    tasks_.push_back(std::move(task));
  }
  // Joined outside the lock; they have returned already.
}

void OwnedTasks::stop_all() {
  std::vector<std::unique_ptr<Task>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(tasks_);
  }
  for (auto& task : all) task->request_stop();
  for (auto& task : all) {
    if (task->is_current_thread()) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
  }
  all.clear();
}

}  // namespace framewell::screenpipe
