#include "screenpipe/tasks.h"

#include <chrono>
#include <exception>

#include "observability/log.h"

namespace framewell::screenpipe {

namespace {
constexpr std::string_view LOG_TARGET = "framewell_poc_lib::screenpipe::manager";
// The parked flag of the task running on this thread, if it is one.
thread_local std::atomic<bool>* current_parked = nullptr;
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
    thread_.detach();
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
