// A worker's day on the fake workspace server: teams, tasks, one shift with running clocks,
// and the session's end-of-day report, behind the bootstrap, shift, task and report endpoints.
// It answers only once seeded, so tests that script replies path by path are unaffected, and
// scripted replies queued for a path still come first (to inject failures). It refuses what
// the real server would: a second clock-in, a team that may not clock in, a second break, a
// break outside 1 to 60 minutes, ending a break that is not running and switching tasks
// during a break.
//
// Its clock runs `time_scale` times faster than the real one, so a test that works a few
// seconds sees minutes of shift and task time.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framewell::test_support {

struct WorkdayReply {
  int status = 200;
  std::string body;
};

class FakeWorkday {
 public:
  // Starts the day over from a seed: {"user_first_name", "teams", "tasks", "realtime",
  // "time_scale"}; missing keys take a one-team, two-task default.
  void seed(const nlohmann::json& seed);
  void reset();
  bool seeded() const;
  // The answer for a workspace endpoint, or nothing for a path the model does not serve.
  std::optional<WorkdayReply> answer(std::string_view path, const std::string& body);
  // Clocks the open shift out, as the web app or another device would.
  bool end_shift_remotely();

 private:
  using Clock = std::chrono::system_clock;

  nlohmann::json bootstrap() const;
  nlohmann::json shift(const nlohmann::json& body);
  nlohmann::json tasks(const nlohmann::json& body);
  nlohmann::json report(const nlohmann::json& body);
  nlohmann::json active_shift() const;
  nlohmann::json summary(int session) const;
  nlohmann::json review(int session) const;
  nlohmann::json* task(const std::string& id);
  // Credits the time since the last change to the current task and the break.
  void settle_clock();
  void end_shift();
  long scaled_seconds_since(Clock::time_point start, Clock::time_point now = Clock::now()) const;
  bool report_required(const std::string& team_id) const;

  mutable std::mutex mutex_;
  bool seeded_ = false;
  nlohmann::json user_first_name_;
  nlohmann::json teams_;
  nlohmann::json tasks_;
  nlohmann::json archived_;
  nlohmann::json realtime_;
  double time_scale_ = 60;
  std::map<std::string, std::string> created_by_request_;
  int next_session_ = 41;
  int next_task_ = 100;

  struct Shift {
    int session = 0;
    std::string team;
    std::string recorder_device;
    Clock::time_point started;
    Clock::time_point last_settled;
    std::optional<Clock::time_point> ended;
    std::optional<Clock::time_point> break_started;
    int break_minutes = 0;
    long break_seconds = 0;
    std::string current_task;
    std::map<std::string, long> task_seconds;
    long final_seconds = 0;
  };
  std::optional<Shift> shift_;
  std::map<int, Shift> ended_;
  std::map<int, nlohmann::json> reports_;
};

}  // namespace framewell::test_support
