#include "support/fake_workspace_server_workday.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace framewell::test_support {
namespace {

using json = nlohmann::json;

// A refusal the server answers with its status and {"error": message}.
struct Refusal : std::runtime_error {
  int status;
  Refusal(int code, const std::string& message) : std::runtime_error(message), status(code) {}
};

// Flooring to whole seconds keeps %S from printing a fraction. The trailing Z holds because
// system_clock counts in UTC.
std::string rfc3339(std::chrono::system_clock::time_point at) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(at));
}

// Used when a seed names no teams. The id matches the team_id of the default tasks, and
// can_clock_in has to be true or clock_in is refused with 403.
json default_teams() {
  return json::array({{{"id", "team-1"},
                       {"name", "Acme Support"},
                       {"organization_name", "Acme"},
                       {"eod_report_required", true},
                       {"schedule_status", "open"},
                       {"next_schedule_transition_at", nullptr},
                       {"can_clock_in", true},
                       {"disallowed_reason", nullptr}}});
}

json default_tasks() {
  auto task = [](const char* id, const char* title) {
    return json{{"id", id},
                {"team_id", "team-1"},
                {"title", title},
                {"status", "PENDING"},
                {"can_edit", true},
                {"created_at", "2026-01-01T08:00:00Z"},
                {"updated_at", "2026-01-01T08:00:00Z"}};
  };
  return json::array({task("task-1", "Inbox"), task("task-2", "Calls")});
}

// Returns a reference into body, so the result must not outlive it. The contains() check comes
// first because operator[] on a const object needs the key to exist. An empty string passes.
const std::string& text_field(const json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) {
    throw Refusal(400, fmt::format("{} is required", key));
  }
  return body[key].get_ref<const std::string&>();
}

// A session id sent as "1" or 1.0 is refused with 400, since only a JSON integer counts.
int session_field(const json& body) {
  if (!body.contains("session_id") || !body["session_id"].is_number_integer()) {
    throw Refusal(400, "session_id is required");
  }
  return body["session_id"].get<int>();
}

// The report keys a client may overwrite. Keys such as id, session_id, is_draft, submitted_at and
// prepared_at are left out, so values sent for them are ignored.
constexpr const char* kReportContent[] = {
    "title",        "prompt",        "result",           "start_date",
    "end_date",     "tasks",         "metrics",          "urgent_action_items",
    "meeting_logs", "help_needed",   "internal_support", "external_support",
    "client_notes", "client_rating", "summary"};

}  // namespace

// Starts a fresh scenario and makes answer() respond. The counters behind new session and task ids
// are not touched here, so their numbers carry on from one seed to the next.
void FakeWorkday::seed(const json& seed) {
  std::lock_guard lock(mutex_);
  seeded_ = true;
  user_first_name_ = seed.value("user_first_name", json("Ada"));
  teams_ = seed.contains("teams") ? seed["teams"] : default_teams();
  tasks_ = seed.contains("tasks") ? seed["tasks"] : default_tasks();
  archived_ = json::array();
  realtime_ = seed.value("realtime", json(nullptr));
  // Scaled seconds per real second: at 60, one real second counts as a minute of work.
  // settle_clock() divides by this, so a seed must not set it to zero.
  time_scale_ = seed.value("time_scale", 60.0);
  created_by_request_.clear();
  shift_.reset();
  ended_.clear();
  reports_.clear();
}

// Clearing the flag is enough to silence answer(). Teams, tasks and the other seeded values stay
// in memory until the next seed() replaces them.
void FakeWorkday::reset() {
  std::lock_guard lock(mutex_);
  seeded_ = false;
  shift_.reset();
  ended_.clear();
  reports_.clear();
}

bool FakeWorkday::seeded() const {
  std::lock_guard lock(mutex_);
  return seeded_;
}

// Returns nullopt when the request is not one for this fake: another prefix, nothing seeded, or an
// unknown endpoint. The rest of the path must match exactly, so "shift?x=1" is not "shift".
std::optional<WorkdayReply> FakeWorkday::answer(std::string_view path, const std::string& body) {
  constexpr std::string_view prefix = "/api/framewell/workspace/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string_view endpoint = path.substr(prefix.size());
  // Held until the reply is built. The handlers call one another and take no lock of their own.
  std::lock_guard lock(mutex_);
  if (!seeded_) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value. An empty body therefore gets a
  // 400 too, even for bootstrap, which reads nothing from it.
  auto request = json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    return WorkdayReply{400, R"({"error":"expected a JSON object"})"};
  }
  try {
    json reply;
    if (endpoint == "bootstrap") {
      reply = bootstrap();
    } else if (endpoint == "shift") {
      reply = shift(request);
    } else if (endpoint == "tasks") {
      reply = tasks(request);
    } else if (endpoint == "report") {
      reply = report(request);
    } else {
      return std::nullopt;
    }
    return WorkdayReply{200, reply.dump()};
  } catch (const Refusal& refusal) {
    return WorkdayReply{refusal.status, json{{"error", refusal.what()}}.dump()};
  }
}

// Ends the shift by the same route as clock_out, but without a client request, so a client that
// still thinks it is open gets 409 on its next break or clock_out. Returns false if no shift was
// open.
bool FakeWorkday::end_shift_remotely() {
  std::lock_guard lock(mutex_);
  if (!shift_) return false;
  end_shift();
  return true;
}

// Drops the fraction: at a scale of 60, 1.51 real seconds give 90.6 and so 90. A start later than
// now yields 0 rather than a negative count.
long FakeWorkday::scaled_seconds_since(Clock::time_point start, Clock::time_point now) const {
  auto real = std::chrono::duration<double>(now - start).count();
  return std::max(0L, static_cast<long>(real * time_scale_));
}

// Credits the time since the last settle to the break if there is one, or else to the current
// task. With neither, it is credited nowhere and shows up as unassigned in summary(). Call it
// before changing break_started or current_task, or the elapsed time goes to the wrong one.
void FakeWorkday::settle_clock() {
  if (!shift_) return;
  auto now = Clock::now();
  long passed = scaled_seconds_since(shift_->last_settled);
  // Only whole scaled seconds are credited; the remainder stays for the next settle.
  shift_->last_settled += std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(passed) / time_scale_));
  // Keeps the mark out of the future, where rounding or a system clock set back could leave it.
  if (shift_->last_settled > now) shift_->last_settled = now;
  if (shift_->break_started) {
    shift_->break_seconds += passed;
  } else if (!shift_->current_task.empty()) {
    shift_->task_seconds[shift_->current_task] += passed;
  }
}

// A team that is not listed, or that lacks the field, counts as requiring a report.
bool FakeWorkday::report_required(const std::string& team_id) const {
  for (const auto& team : teams_) {
    if (team.value("id", "") == team_id) return team.value("eod_report_required", true);
  }
  return true;
}

// The pointer goes into tasks_, so adding or erasing a task can invalidate it. Returns null for an
// archived task, which lives in archived_.
nlohmann::json* FakeWorkday::task(const std::string& id) {
  for (auto& candidate : tasks_) {
    if (candidate.value("id", "") == id) return &candidate;
  }
  return nullptr;
}

// Gives JSON null when no shift is open. It adds the unsettled time to a copy, so reading the
// shift never moves the stored clocks.
json FakeWorkday::active_shift() const {
  if (!shift_) return nullptr;
  // The clocks as they stand now: the time since the last settle counts for the break, or
  // else the running task, as the server reports it at the moment of the reply.
  Shift open = *shift_;
  // One reading serves both the unsettled time and elapsed_seconds, so the figures in a reply
  // belong to the same instant.
  const auto now = Clock::now();
  const long unsettled = scaled_seconds_since(open.last_settled, now);
  if (open.break_started) {
    open.break_seconds += unsettled;
  } else if (!open.current_task.empty()) {
    open.task_seconds[open.current_task] += unsettled;
  }
  json durations = json::array();
  // A task with recorded time that is no longer in tasks_ keeps its seconds but gets an empty
  // title.
  for (const auto& [id, seconds] : open.task_seconds) {
    std::string title;
    for (const auto& candidate : tasks_) {
      if (candidate.value("id", "") == id) title = candidate.value("title", "");
    }
    durations.push_back({{"task_id", id}, {"title", title}, {"seconds", seconds}});
  }
  json shift{
      {"session_id", open.session},
      {"team_id", open.team},
      {"started_at", rfc3339(open.started)},
      {"elapsed_seconds", scaled_seconds_since(open.started, now)},
      {"break_seconds", open.break_seconds},
      {"is_on_break", open.break_started.has_value()},
      {"break_started_at", nullptr},
      {"break_deadline_at", nullptr},
      {"current_task_id", open.current_task.empty() ? json(nullptr) : json(open.current_task)},
      {"task_durations", durations},
      {"recorder_device_id", open.recorder_device}};
  if (open.break_started) {
    shift["break_started_at"] = rfc3339(*open.break_started);
    // The deadline is in real minutes, not scaled ones: a 15 minute break begun at 10:00:00 shows
    // 10:15:00. Nothing here ends the break when that moment passes.
    shift["break_deadline_at"] =
        rfc3339(*open.break_started + std::chrono::minutes(open.break_minutes));
  }
  return shift;
}

json FakeWorkday::bootstrap() const {
  auto now = Clock::now();
  return {{"server_now", rfc3339(now)},
          {"user_first_name", user_first_name_},
          {"teams", teams_},
          {"tasks", tasks_},
          {"archived_tasks", archived_},
          {"active_shift", active_shift()},
          {"week", {{"starts_at", rfc3339(now)}, {"ends_at", rfc3339(now)}, {"total_seconds", 0}}},
          {"realtime", realtime_}};
}

// Looks at the open shift first, then at the ended ones. It reads the stored counters as they are,
// so for an open shift the caller settles the clock beforehand.
json FakeWorkday::summary(int session) const {
  const Shift* found = shift_ && shift_->session == session ? &*shift_ : nullptr;
  if (auto ended = ended_.find(session); found == nullptr && ended != ended_.end()) {
    found = &ended->second;
  }
  if (found == nullptr) throw Refusal(404, "Shift not found");
  // An ended shift keeps the total fixed by end_shift(), while an open one is still growing.
  long total = found->ended ? found->final_seconds : scaled_seconds_since(found->started);
  long assigned = 0;
  json tasks = json::array();
  for (const auto& [id, seconds] : found->task_seconds) {
    // Settling within the first scaled second of a task can leave an entry with 0 seconds, which
    // is not listed.
    if (seconds <= 0) continue;
    std::string title;
    for (const auto& candidate : tasks_) {
      if (candidate.value("id", "") == id) title = candidate.value("title", "");
    }
    tasks.push_back({{"task_id", id}, {"title", title}, {"seconds", seconds}});
    assigned += seconds;
  }
  // Of 3600 seconds in total, 600 on break and 2400 on tasks leave 600 unassigned. The total is
  // computed apart from the credited counters, so the floor of 0 guards against a negative
  // remainder.
  return {{"total_seconds", total},
          {"break_seconds", found->break_seconds},
          {"unassigned_seconds", std::max(0L, total - found->break_seconds - assigned)},
          {"tasks", tasks}};
}

// Works for open and ended shifts alike. After clock-out is_on_break is false, but current_task_id
// still names the task that was running. The report is null until a draft has been made.
json FakeWorkday::review(int session) const {
  const Shift* found = shift_ && shift_->session == session ? &*shift_ : nullptr;
  if (auto ended = ended_.find(session); found == nullptr && ended != ended_.end()) {
    found = &ended->second;
  }
  if (found == nullptr) throw Refusal(404, "Shift not found");
  auto report = reports_.find(session);
  return {
      {"session_id", session},
      {"is_on_break", found->break_started.has_value()},
      {"current_task_id", found->current_task.empty() ? json(nullptr) : json(found->current_task)},
      {"ended_at", found->ended ? json(rfc3339(*found->ended)) : json(nullptr)},
      {"summary", summary(session)},
      {"report_required", report_required(found->team)},
      {"report", report == reports_.end() ? json(nullptr) : report->second}};
}

// Needs an open shift. Settling comes first so that the last stretch is credited to the break or
// task still running, and the shift is copied into ended_ before it is cleared, so review and
// report can still find it.
void FakeWorkday::end_shift() {
  settle_clock();
  shift_->ended = Clock::now();
  shift_->final_seconds = scaled_seconds_since(shift_->started);
  shift_->break_started.reset();
  ended_[shift_->session] = *shift_;
  shift_.reset();
}

// clock_in is the one action without a session_id, as it creates the session. review is handled
// before the open-shift check because it must also answer for ended shifts; the remaining actions
// give 409 for those.
json FakeWorkday::shift(const json& body) {
  const std::string& action = text_field(body, "action");
  if (action == "clock_in") {
    if (shift_) throw Refusal(409, "A shift is already open");
    const std::string& team_id = text_field(body, "team_id");
    auto team =
        std::ranges::find_if(teams_, [&](const json& t) { return t.value("id", "") == team_id; });
    // A team without can_clock_in is treated as not eligible.
    if (team == teams_.end() || !team->value("can_clock_in", false)) {
      throw Refusal(403, "This team is not eligible for clock-in");
    }
    Shift open;
    open.session = next_session_++;
    open.team = team_id;
    open.recorder_device = body.value("recorder_device_id", "");
    // Both marks start at the same instant, so the first settle covers the shift from its
    // beginning.
    open.started = open.last_settled = Clock::now();
    shift_ = open;
    return {{"active_shift", active_shift()}};
  }
  int session = session_field(body);
  if (action == "review") {
    settle_clock();
    return review(session);
  }
  if (!shift_ || shift_->session != session) throw Refusal(409, "Shift is not open");
  // Credits the time so far to the current state before an action below changes it; time before a
  // break stays with the task, and time on a break stays with the break.
  settle_clock();
  if (action == "start_break") {
    if (shift_->break_started) throw Refusal(409, "The shift is already on a break");
    auto minutes = body.find("duration_minutes");
    // The type is tested before the value is read. 1 and 60 are accepted, 0 and 61 refused.
    if (minutes == body.end() || !minutes->is_number_integer() || minutes->get<int>() < 1 ||
        minutes->get<int>() > 60) {
      throw Refusal(422, "duration_minutes must be between 1 and 60");
    }
    shift_->break_started = Clock::now();
    shift_->break_minutes = minutes->get<int>();
    auto open = active_shift();
    return {{"is_on_break", true},
            {"current_task_id", open["current_task_id"]},
            {"break_started_at", open["break_started_at"]},
            {"break_deadline_at", open["break_deadline_at"]}};
  }
  if (action == "end_break") {
    if (!shift_->break_started) throw Refusal(409, "The shift is not on a break");
    // current_task was left alone during the break, so from here the clock runs for that same task
    // again.
    shift_->break_started.reset();
    return {{"is_on_break", false},
            {"current_task_id", active_shift()["current_task_id"]},
            {"break_started_at", nullptr},
            {"break_deadline_at", nullptr}};
  }
  if (action == "clock_out") {
    end_shift();
    return review(session);
  }
  throw Refusal(400, "Unknown shift action");
}

// create and restore are handled first because their task is not in tasks_ yet. The other actions
// need a listed task, so an archived one gives 404 until it is restored.
json FakeWorkday::tasks(const json& body) {
  const std::string& action = text_field(body, "action");
  // Must be given the stored task, not a copy, since it writes updated_at through the reference
  // before copying the task into the reply.
  auto stamp = [](json& changed) {
    changed["updated_at"] = rfc3339(Clock::now());
    return json{{"task", changed}};
  };
  if (action == "create") {
    const std::string& request = text_field(body, "request_id");
    // A repeated request_id returns the task it made before instead of a duplicate. If that task
    // has since left tasks_, a new one is created and the request_id then points to it.
    if (auto earlier = created_by_request_.find(request); earlier != created_by_request_.end()) {
      if (json* existing = task(earlier->second)) return {{"task", *existing}};
    }
    std::string id = fmt::format("task-{}", next_task_++);
    auto now = rfc3339(Clock::now());
    // A missing team_id or title throws before anything is added, so the list stays as it was,
    // though the task number is used up.
    tasks_.push_back({{"id", id},
                      {"team_id", text_field(body, "team_id")},
                      {"title", text_field(body, "title")},
                      {"status", "PENDING"},
                      {"can_edit", true},
                      {"created_at", now},
                      {"updated_at", now}});
    created_by_request_[request] = id;
    return {{"task", tasks_.back()}};
  }
  const std::string& id = text_field(body, "task_id");
  if (action == "restore") {
    auto archived =
        std::ranges::find_if(archived_, [&](const json& t) { return t.value("id", "") == id; });
    if (archived == archived_.end()) throw Refusal(404, "Task not found");
    // The copy is made before the erase, which invalidates the iterator. The task comes back with
    // the status it was archived with.
    tasks_.push_back(*archived);
    archived_.erase(archived);
    return stamp(tasks_.back());
  }
  json* found = task(id);
  if (found == nullptr) throw Refusal(404, "Task not found");
  if (action == "activate") {
    // With no open shift the answer is 409 even if session_id is missing, because the field is
    // read only when there is a shift to compare.
    if (!shift_ || shift_->session != session_field(body)) throw Refusal(409, "Shift is not open");
    if (shift_->break_started) throw Refusal(409, "The shift is on a break");
    // Settling before the switch leaves the time so far with the previous task. The loop then
    // pauses whichever task was ongoing, so the activated one ends up as the only ONGOING task.
    settle_clock();
    for (auto& other : tasks_) {
      if (other.value("status", "") == "ONGOING") other["status"] = "PAUSED";
    }
    (*found)["status"] = "ONGOING";
    shift_->current_task = id;
    return stamp(*found);
  }
  if (action == "rename") {
    (*found)["title"] = text_field(body, "title");
    return stamp(*found);
  }
  if (action == "complete" || action == "archive") {
    // If the task is running, its time is credited before it stops; what follows counts as
    // unassigned until another task is activated. Neither action needs an open shift.
    if (shift_ && shift_->current_task == id) {
      settle_clock();
      shift_->current_task.clear();
    }
    if (action == "complete") {
      (*found)["status"] = "COMPLETED";
      return stamp(*found);
    }
    // found points into tasks_, so the task is copied before the erase.
    json removed = *found;
    tasks_.erase(
        std::ranges::find_if(tasks_, [&](const json& t) { return t.value("id", "") == id; }));
    archived_.push_back(removed);
    auto reply = stamp(archived_.back());
    // Set on the reply only; the stored task does not carry it.
    reply["archived"] = true;
    return reply;
  }
  // Reopening does not start the clock; only activate makes a task the current one.
  if (action == "reopen") {
    (*found)["status"] = "PAUSED";
    return stamp(*found);
  }
  throw Refusal(400, "Unknown task action");
}

// A save_draft without report_id creates the session's draft. Later saves and the publish must
// name that report's id. Open and ended shifts are both accepted.
json FakeWorkday::report(const json& body) {
  const std::string& action = text_field(body, "action");
  int session = session_field(body);
  if (!(shift_ && shift_->session == session) && !ended_.contains(session)) {
    throw Refusal(404, "Shift not found");
  }
  auto existing = reports_.find(session);
  if (!body.contains("report_id")) {
    if (action != "save_draft") throw Refusal(400, "report_id is required");
    // Asking again returns the stored report as it stands, with its edits, even once published.
    if (existing != reports_.end()) return {{"report", existing->second}};
    // Brings the counters up to date for summary(). The draft keeps this snapshot of the tasks,
    // and work done afterwards is not added to it.
    settle_clock();
    json tasks = json::array();
    const json worked = summary(session);
    for (const auto& entry : worked["tasks"]) {
      // Stands for tasks that have been archived since, which task() no longer finds.
      std::string status = "PAUSED";
      if (const json* listed = task(entry["task_id"].get<std::string>())) {
        status = listed->value("status", "PAUSED");
      }
      tasks.push_back(
          {{"id", entry["task_id"]}, {"title", entry["title"]}, {"status", status}, {"notes", ""}});
    }
    // The date is the UTC day, which can differ from the local one.
    auto today = fmt::format("{:%Y-%m-%d}", std::chrono::floor<std::chrono::days>(Clock::now()));
    json draft{{"id", fmt::format("report-{}", session)},
               {"session_id", session},
               {"is_draft", true},
               {"submitted_at", nullptr},
               {"prepared_at", rfc3339(Clock::now())},
               {"title", "End of Day report"},
               {"prompt", ""},
               {"result", ""},
               {"start_date", today},
               {"end_date", today},
               {"tasks", tasks},
               {"metrics", json::array()},
               {"urgent_action_items", json::array()},
               {"meeting_logs", json::array()},
               {"help_needed", json::array()},
               {"internal_support", json::array()},
               {"external_support", json::array()},
               {"client_notes", json::array()},
               {"client_rating", nullptr},
               {"summary", json::array()}};
    reports_[session] = draft;
    return {{"report", draft}};
  }
  if (existing == reports_.end() || existing->second["id"] != body["report_id"]) {
    throw Refusal(404, "Report not found");
  }
  json& stored = existing->second;
  if (!stored.value("is_draft", true)) throw Refusal(409, "Report is already published");
  if (!body.contains("report") || !body["report"].is_object())
    throw Refusal(400, "report is required");
  // A partial update: sending just "summary" leaves the other keys as they were, while an explicit
  // null is stored as null.
  for (const char* key : kReportContent) {
    if (body["report"].contains(key)) stored[key] = body["report"][key];
  }
  if (action == "save_draft") return {{"report", stored}};
  if (action != "publish") throw Refusal(400, "Unknown report action");
  // From here the draft check above refuses further saves and a second publish with 409.
  stored["is_draft"] = false;
  stored["submitted_at"] = rfc3339(Clock::now());
  // Nothing is sent; the status only reflects whether the request asked for an email.
  return {{"report", stored},
          {"notification_status", body.value("send_email", false) ? "queued" : "not_requested"}};
}

}  // namespace framewell::test_support
