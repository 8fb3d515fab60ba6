// The supervisor's background threads (output captures, exit monitors, health checks). The
// engine's lifecycle wants them "fire and forget", but no thread here is detached: each is
// kept in an OwnedTasks set, finished ones are joined the next time a task is added, and
// the set stops and joins the rest when it goes. A task never joins itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace framewell::screenpipe {

// One background thread and whether its body has returned.
class Task {
 public:
  // Runs `body(stop_token)` on a new thread; an exception that escapes is logged.
  Task(std::string name, std::move_only_function<void(std::stop_token)> body);
  // Requests stop and joins, unless called on the task's own thread (then it is left to
  // finish by itself and another owned thread joins it, as it is already ending).
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void request_stop() { thread_.request_stop(); }
  // Waits until the body has returned or sits in a Parked section (a wait for a lock that
  // the caller may hold itself). Not on its own thread.
  void wait_until_finished_or_parked() const;

  // Marks the calling task as parked while it lives: waiting for a lock and doing nothing
  // else. No effect on a thread that is not a Task.
  class Parked {
   public:
    Parked();
    ~Parked();
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
  };
  // Requests stop and waits for the body to return (not on its own thread).
  void stop_and_join();
  bool finished() const { return finished_->load(); }
  bool is_current_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> parked_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread_;
};

class OwnedTasks {
 public:
  OwnedTasks() = default;
  ~OwnedTasks() { stop_all(); }
  OwnedTasks(const OwnedTasks&) = delete;
  OwnedTasks& operator=(const OwnedTasks&) = delete;

  // Keeps a task (joining those that have finished meanwhile).
  void adopt(std::unique_ptr<Task> task);
  void spawn(std::string name, std::move_only_function<void(std::stop_token)> body) {
    adopt(std::make_unique<Task>(std::move(name), std::move(body)));
  }
  // Stops and joins every task (the caller's own excepted).
  void stop_all();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Task>> tasks_;
};

}  // namespace framewell::screenpipe
