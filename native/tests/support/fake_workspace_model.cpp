/*
 * Answers workspace requests from in-memory state: answer() parses the body and routes it to
 * bootstrap(), shift() or tasks(), which read or change the single shift in open_. No timer runs;
 * each reply works out its seconds from stored start times plus totals already booked, all against
 * one `now`. A shift closed by clock_out or by end_shift() goes through finish(), which freezes
 * its summary, adds the worked time to week_seconds_ and empties open_. last_ended_ then keeps
 * that session reviewable until the next clock-in. An empty optional from answer() leaves the
 * request to the caller.
 */
#include "support/fake_workspace_model.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace framewell::test_support {
namespace {

using Clock = FakeWorkspaceModel::Clock;

// The date, the seconds and the fraction all come from one millisecond count, so they cannot
// disagree: 1500 ms after the epoch gives "1970-01-01T00:00:01.500Z".
std::string rfc3339(Clock::time_point at) {
  auto millis = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     millis % 1000);
}

nlohmann::json time_or_null(const std::optional<Clock::time_point>& at) {
  return at ? nlohmann::json(rfc3339(*at)) : nlohmann::json(nullptr);
}

// Drops the fraction (1.9 s counts as 1) and turns a negative span into 0, since the system clock
// may be set back between two readings.
long long whole_seconds(Clock::duration span) {
  return std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

ScriptedReply failure(int status, std::string_view message) {
  return ScriptedReply::json(status, nlohmann::json{{"error", message}}.dump());
}

// A missing key, a non-string value and a non-object all give an empty string, because find() on a
// non-object returns end(). Callers can therefore scan records without checking their shape first.
std::string text_field(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Accepts JSON integers only: 15 passes, while 15.0 and "15" give nothing. An absent result
// compares unequal to any real session id, which is how a request without one gets refused.
std::optional<long long> integer_field(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<long long>();
}

}  // namespace

// reset() replaces the whole object, so it has to come before enabled_ is set; it also takes
// session ids back to 101 and the week total to 0. `workspace` must be an object, as value()
// throws on other types.
void FakeWorkspaceModel::seed(const nlohmann::json& workspace) {
  reset();
  enabled_ = true;
  user_first_name = workspace.value("user_first_name", nlohmann::json(nullptr));
  if (workspace.contains("teams") && workspace["teams"].is_array()) teams = workspace["teams"];
  if (workspace.contains("tasks") && workspace["tasks"].is_array()) task_list = workspace["tasks"];
}

std::optional<ScriptedReply> FakeWorkspaceModel::answer(std::string_view path,
                                                        std::string_view body) {
  if (!enabled_) return std::nullopt;
  bool bootstrap_path = path == "/api/framewell/workspace/bootstrap";
  bool shift_path = path == "/api/framewell/workspace/shift";
  bool tasks_path = path == "/api/framewell/workspace/tasks";
  if (!bootstrap_path && !shift_path && !tasks_path) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value and becomes a 400. The path was
  // checked first, so a body meant for another route is never judged here.
  auto request = nlohmann::json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    return failure(400, "expected a JSON object");
  }
  if (bootstrap_path) return bootstrap();
  if (shift_path) return shift(request);
  return tasks(request);
}

bool FakeWorkspaceModel::end_shift() {
  if (!open_) return false;
  // finish() needs an open shift, hence the test above. Storing its result lets a later review of
  // this session answer as ended.
  last_ended_ = finish(Clock::now());
  return true;
}

// The result points into `teams`, so it holds only until that list is replaced. The first record
// with a matching id wins.
const nlohmann::json* FakeWorkspaceModel::team(const std::string& team_id) const {
  for (const auto& entry : teams) {
    if (entry.is_object() && text_field(entry, "id") == team_id) return &entry;
  }
  return nullptr;
}

// Only an explicit false turns the report off; an unknown team, a missing key or a non-boolean
// value all count as required.
bool FakeWorkspaceModel::report_required(const std::string& team_id) const {
  const nlohmann::json* found = team(team_id);
  if (found == nullptr) return true;
  auto value = found->find("eod_report_required");
  return value == found->end() || !value->is_boolean() || value->get<bool>();
}

// Leaves current_task_id in place so that end_break can resume the same task. Clearing task_since
// makes a second call add nothing, so time is not booked twice.
void FakeWorkspaceModel::close_task_time(Shift& shift, Clock::time_point now) {
  if (shift.current_task_id && shift.task_since) {
    shift.task_seconds_done[*shift.current_task_id] += whole_seconds(now - *shift.task_since);
  }
  shift.task_since.reset();
}

// Changes nothing, so a running shift can be summarised at any moment. For a shift begun 600 s ago
// with 120 s of breaks and 300 s on tasks, unassigned time is 600 - 120 - 300 = 180.
nlohmann::json FakeWorkspaceModel::summary_json(const Shift& shift, Clock::time_point now) const {
  long long total = whole_seconds(now - shift.started_at);
  // A break still running is not in break_seconds_done yet, so its time so far is added here.
  // finish() clears break_started_at before it asks for a summary, which keeps that break from
  // counting twice.
  long long on_break = shift.break_seconds_done +
                       (shift.break_started_at ? whole_seconds(now - *shift.break_started_at) : 0);
  auto durations = nlohmann::json::array();
  long long assigned = 0;
  auto seconds_of = [&](const std::string& id, long long done) {
    bool running = shift.current_task_id == id && shift.task_since;
    return done + (running ? whole_seconds(now - *shift.task_since) : 0);
  };
  auto title_of = [&](const std::string& id) {
    for (const auto& task : task_list) {
      if (text_field(task, "id") == id) return nlohmann::json(text_field(task, "title"));
    }
    return nlohmann::json(nullptr);
  };
  std::map<std::string, long long, std::less<>> listed = shift.task_seconds_done;
  // A task activated for the first time has no booked entry yet and would be missing from the
  // list. try_emplace adds it at 0 and leaves an existing total alone.
  if (shift.current_task_id) listed.try_emplace(*shift.current_task_id, 0);
  for (const auto& [id, done] : listed) {
    long long seconds = seconds_of(id, done);
    assigned += seconds;
    durations.push_back({{"task_id", id}, {"title", title_of(id)}, {"seconds", seconds}});
  }
  // The parts can exceed the total if the clock was set back during the shift, so the remainder
  // stops at 0.
  return {{"total_seconds", total},
          {"break_seconds", on_break},
          {"unassigned_seconds", std::max<long long>(0, total - on_break - assigned)},
          {"tasks", durations}};
}

nlohmann::json FakeWorkspaceModel::active_shift_json(const Shift& shift,
                                                     Clock::time_point now) const {
  // elapsed_seconds is the full span, breaks included. Taking the totals from one summary keeps
  // them consistent with task_durations.
  nlohmann::json summary = summary_json(shift, now);
  return {{"session_id", shift.session_id},
          {"team_id", shift.team_id},
          {"started_at", rfc3339(shift.started_at)},
          {"elapsed_seconds", summary["total_seconds"]},
          {"break_seconds", summary["break_seconds"]},
          {"is_on_break", shift.break_started_at.has_value()},
          {"break_started_at", time_or_null(shift.break_started_at)},
          {"break_deadline_at", time_or_null(shift.break_deadline_at)},
          {"current_task_id", shift.current_task_id ? nlohmann::json(*shift.current_task_id)
                                                    : nlohmann::json(nullptr)},
          {"task_durations", summary["tasks"]},
          {"recorder_device_id", shift.recorder_device_id}};
}

ScriptedReply FakeWorkspaceModel::bootstrap() const {
  auto now = Clock::now();
  // week_seconds_ holds finished shifts only, so the open shift's time without breaks is added to
  // a local copy. With 3600 s booked and an open shift of 600 s, 120 of them on break, the reply
  // says 4080; the member itself changes only in finish().
  long long week = week_seconds_;
  if (open_) {
    nlohmann::json summary = summary_json(*open_, now);
    week += summary["total_seconds"].get<long long>() - summary["break_seconds"].get<long long>();
  }
  nlohmann::json reply = {
      {"server_now", rfc3339(now)},
      {"user_first_name", user_first_name},
      {"teams", teams},
      {"tasks", task_list},
      {"archived_tasks", nlohmann::json::array()},
      {"active_shift", open_ ? active_shift_json(*open_, now) : nlohmann::json(nullptr)},
      {"week", {{"starts_at", ""}, {"ends_at", ""}, {"total_seconds", week}}},
      {"realtime", nullptr}};
  return ScriptedReply::json(200, reply.dump());
}

// Requires open_ to be set. The running task and break are booked before the summary is taken, and
// open_ is emptied last because `shift` refers to its contents.
FakeWorkspaceModel::EndedShift FakeWorkspaceModel::finish(Clock::time_point now) {
  Shift& shift = *open_;
  close_task_time(shift, now);
  if (shift.break_started_at) {
    shift.break_seconds_done += whole_seconds(now - *shift.break_started_at);
    shift.break_started_at.reset();
    shift.break_deadline_at.reset();
  }
  EndedShift ended{shift.session_id, now, summary_json(shift, now), report_required(shift.team_id)};
  week_seconds_ += ended.summary["total_seconds"].get<long long>() -
                   ended.summary["break_seconds"].get<long long>();
  open_.reset();
  return ended;
}

// The order of the checks matters: clock_in has no session to match, a review of the last ended
// session needs open_ to be empty, and everything after that must name the open session.
ScriptedReply FakeWorkspaceModel::shift(const nlohmann::json& request) {
  auto now = Clock::now();
  std::string action = text_field(request, "action");
  if (action == "clock_in") {
    if (open_) return failure(409, "A shift is already active");
    std::string team_id = text_field(request, "team_id");
    const nlohmann::json* found = team(team_id);
    // A team whose record lacks can_clock_in is refused just like an unknown one.
    if (found == nullptr || !found->value("can_clock_in", false)) {
      return failure(403, "This team is not eligible for clock-in");
    }
    Shift shift;
    shift.session_id = next_session_id_++;
    shift.team_id = team_id;
    shift.recorder_device_id = text_field(request, "recorder_device_id");
    shift.started_at = now;
    open_ = std::move(shift);
    // From here on the previous session can no longer be reviewed and answers 404.
    last_ended_.reset();
    return ScriptedReply::json(
        200, nlohmann::json{{"active_shift", active_shift_json(*open_, now)}}.dump());
  }

  std::optional<long long> session_id = integer_field(request, "session_id");
  if (action == "review" && !open_ && last_ended_ && session_id == last_ended_->session_id) {
    nlohmann::json reply = {{"session_id", last_ended_->session_id},
                            {"summary", last_ended_->summary},
                            {"is_on_break", false},
                            {"current_task_id", nullptr},
                            {"ended_at", rfc3339(last_ended_->ended_at)},
                            {"report_required", last_ended_->report_required},
                            {"report", nullptr}};
    return ScriptedReply::json(200, reply.dump());
  }
  if (!open_ || session_id != open_->session_id) return failure(404, "Shift not found");
  Shift& shift = *open_;

  if (action == "start_break") {
    if (shift.break_started_at) return failure(409, "The shift is already on a break");
    std::optional<long long> minutes = integer_field(request, "duration_minutes");
    // Both ends are allowed, 1 and 60. The check comes before any change, so a refused break
    // leaves the task still counting.
    if (!minutes || *minutes < 1 || *minutes > 60) {
      return failure(422, "duration_minutes must be between 1 and 60");
    }
    // Books the task up to the start of the break, so break time is not credited to it as well.
    close_task_time(shift, now);
    shift.break_started_at = now;
    shift.break_deadline_at = now + std::chrono::minutes(*minutes);
  } else if (action == "end_break") {
    if (!shift.break_started_at) return failure(409, "The shift is not on a break");
    shift.break_seconds_done += whole_seconds(now - *shift.break_started_at);
    shift.break_started_at.reset();
    shift.break_deadline_at.reset();
    // The task resumes counting from now, on top of the seconds booked when the break began.
    if (shift.current_task_id) shift.task_since = now;
  } else if (action == "clock_out") {
    // finish() destroys the object `shift` refers to, so this branch replies from `ended` and
    // returns instead of going on to the shared reply below.
    EndedShift ended = finish(now);
    last_ended_ = ended;
    nlohmann::json reply = {{"session_id", ended.session_id},
                            {"ended_at", rfc3339(ended.ended_at)},
                            {"summary", ended.summary},
                            {"report_required", ended.report_required},
                            {"report", nullptr}};
    return ScriptedReply::json(200, reply.dump());
  } else if (action != "review") {
    return failure(422, fmt::format("Unknown shift action {}", action));
  }

  // Reached by start_break, end_break and review of the open shift. It is built after the changes,
  // so it shows the new break state.
  nlohmann::json active = active_shift_json(shift, now);
  nlohmann::json reply = {{"session_id", shift.session_id},
                          {"is_on_break", active["is_on_break"]},
                          {"current_task_id", active["current_task_id"]},
                          {"break_started_at", active["break_started_at"]},
                          {"break_deadline_at", active["break_deadline_at"]}};
  if (action == "review") {
    reply["summary"] = summary_json(shift, now);
    reply["ended_at"] = nullptr;
    reply["report_required"] = report_required(shift.team_id);
    reply["report"] = nullptr;
  }
  return ScriptedReply::json(200, reply.dump());
}

std::optional<ScriptedReply> FakeWorkspaceModel::tasks(const nlohmann::json& request) {
  // Only the activation touches the shift; the other task changes keep the built-in reply.
  if (text_field(request, "action") != "activate") return std::nullopt;
  std::string task_id = text_field(request, "task_id");
  // The iterator stays usable to the end because the loop below edits records in place and never
  // adds or removes any.
  auto task = std::ranges::find_if(
      task_list, [&](const nlohmann::json& entry) { return text_field(entry, "id") == task_id; });
  if (task == task_list.end()) return failure(404, "Task not found");
  if (!open_ || integer_field(request, "session_id") != open_->session_id) {
    return failure(404, "Shift not found");
  }
  Shift& shift = *open_;
  // Refusing here keeps task_since empty for the length of a break.
  if (shift.break_started_at) return failure(409, "The shift is on a break");
  auto now = Clock::now();
  // Activating the task that is already current skips this block and keeps its running count.
  if (shift.current_task_id != task_id) {
    close_task_time(shift, now);
    for (auto& entry : task_list) {
      if (shift.current_task_id && text_field(entry, "id") == *shift.current_task_id) {
        entry["status"] = "PAUSED";
      }
    }
    // Must follow the loop, which still needs the old id to find the task to pause.
    shift.current_task_id = task_id;
  }
  // Empty after a switch or on a first activation; otherwise the earlier start is kept.
  if (!shift.task_since) shift.task_since = now;
  (*task)["status"] = "ONGOING";
  return ScriptedReply::json(200, nlohmann::json{{"task", *task}}.dump());
}

}  // namespace framewell::test_support
