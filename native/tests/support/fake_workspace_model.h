// A small workspace that the fake server can serve from state instead of fixed replies: a
// worker's teams and tasks and one shift that clock-in, breaks, task activation and
// clock-out move, with clocks that run on the wall clock as the real server's do. Tests
// seed it and can end the shift as the web app or another device would.
//
// Not thread-safe on its own: the server calls it under its own lock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/fake_workspace_server.h"

namespace framewell::test_support {

class FakeWorkspaceModel {
 public:
  using Clock = std::chrono::system_clock;

  // Takes `user_first_name`, `teams` and `tasks` (server records, kept as given; teams
  // default to an empty list) and turns the model on. Forgets any shift.
  void seed(const nlohmann::json& workspace);
  bool enabled() const { return enabled_; }
  // The reply to a POST of `body` to `path`, or nothing when the model is off or does not
  // serve that request (it serves bootstrap, shift, and the activation of a task).
  std::optional<ScriptedReply> answer(std::string_view path, std::string_view body);
  // Ends the open shift; false when none is open.
  bool end_shift();
  void reset() { *this = FakeWorkspaceModel{}; }

 private:
  struct Shift {
    long long session_id = 0;
    std::string team_id;
    std::string recorder_device_id;
    Clock::time_point started_at;
    long long break_seconds_done = 0;
    std::optional<Clock::time_point> break_started_at;
    std::optional<Clock::time_point> break_deadline_at;
    std::optional<std::string> current_task_id;
    // When the current task began counting; none while on a break.
    std::optional<Clock::time_point> task_since;
    std::map<std::string, long long, std::less<>> task_seconds_done;
  };
  struct EndedShift {
    long long session_id = 0;
    Clock::time_point ended_at;
    nlohmann::json summary;
    bool report_required = true;
  };

  ScriptedReply bootstrap() const;
  ScriptedReply shift(const nlohmann::json& request);
  std::optional<ScriptedReply> tasks(const nlohmann::json& request);

  nlohmann::json active_shift_json(const Shift& shift, Clock::time_point now) const;
  nlohmann::json summary_json(const Shift& shift, Clock::time_point now) const;
  bool report_required(const std::string& team_id) const;
  const nlohmann::json* team(const std::string& team_id) const;
  // Books the running task time up to `now` and stops its count.
  static void close_task_time(Shift& shift, Clock::time_point now);
  EndedShift finish(Clock::time_point now);

  bool enabled_ = false;
  nlohmann::json user_first_name;
  nlohmann::json teams = nlohmann::json::array();
  nlohmann::json task_list = nlohmann::json::array();
  std::optional<Shift> open_;
  std::optional<EndedShift> last_ended_;
  long long next_session_id_ = 101;
  long long week_seconds_ = 0;
};

}  // namespace framewell::test_support
