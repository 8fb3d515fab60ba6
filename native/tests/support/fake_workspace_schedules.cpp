/*
 * Keeps each team's weekly ranges in memory and answers the "get" and "save" bodies posted for
 * them. exchange() checks the request and hands a save to replace(), which validates the whole
 * list before storing any of it, so a refused save leaves the old ranges as they were. The last
 * field of the result is true only when a save was stored, and an empty optional means the request
 * is not answered here.
 */
#include "support/fake_workspace_schedules.h"

#include <optional>
#include <set>

namespace framewell::test_support {
namespace {

bool whole_in(const nlohmann::json& value, std::int64_t low, std::int64_t high) {
  if (!value.is_number_integer()) return false;
  auto number = value.get<std::int64_t>();
  return number >= low && number <= high;
}

ScheduleExchange refuse(std::string_view why) {
  return {400, nlohmann::json{{"error", why}}.dump(), false};
}

// The stored form of one posted range, or nothing when it is malformed.
std::optional<nlohmann::json> range_of(const nlohmann::json& entry) {
  // The contains() tests must come first: operator[] on a const object has undefined behaviour for
  // a missing key. Minutes count from midnight, so 1439 is 23:59.
  if (!entry.is_object() || !entry.contains("start_weekday") || !entry.contains("start_minutes") ||
      !entry.contains("end_minutes") || !whole_in(entry["start_weekday"], 0, 6) ||
      !whole_in(entry["start_minutes"], 0, 1439) || !whole_in(entry["end_minutes"], 0, 1439)) {
    return std::nullopt;
  }
  if (entry.contains("id") && !entry["id"].is_number_integer()) return std::nullopt;
  auto weekday = entry["start_weekday"].get<std::int64_t>();
  auto start = entry["start_minutes"].get<std::int64_t>();
  auto end = entry["end_minutes"].get<std::int64_t>();
  // An end at or before the start falls on the next day: weekday 6 from 1320 to 360 ends on
  // weekday 0, and equal times span a full day. A missing id becomes 0, which replace() treats as
  // new.
  return nlohmann::json{{"id", entry.value("id", std::int64_t{0})},
                        {"start_weekday", weekday},
                        {"end_weekday", end <= start ? (weekday + 1) % 7 : weekday},
                        {"start_minutes", start},
                        {"end_minutes", end}};
}

}  // namespace

std::optional<ScheduleExchange> WorkspaceScheduleBook::exchange(std::string_view request_body) {
  auto request = nlohmann::json::parse(request_body, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("team_id") ||
      !request["team_id"].is_string()) {
    return std::nullopt;
  }
  std::string team_id = request["team_id"].get<std::string>();
  std::string action = request.value("action", std::string());
  if (action == "get") {
    return ScheduleExchange{200, nlohmann::json{{"schedules", team(team_id)}}.dump(), false};
  }
  if (action != "save") return std::nullopt;
  // Applies to saves only; a get with an empty id simply finds no ranges.
  if (team_id.empty()) return refuse("team_id is required");
  if (!request.contains("schedules") || !replace(team_id, request["schedules"])) {
    return refuse("schedules must be a list of ranges");
  }
  return ScheduleExchange{200, nlohmann::json{{"schedules", team(team_id)}}.dump(), true};
}

nlohmann::json WorkspaceScheduleBook::team(std::string_view team_id) const {
  auto found = teams_.find(team_id);
  return found == teams_.end() ? nlohmann::json::array() : found->second;
}

bool WorkspaceScheduleBook::replace(std::string_view team_id, const nlohmann::json& schedules) {
  if (!schedules.is_array()) return false;
  // The ids stored for this team before the save, and the only ones a client may keep.
  nlohmann::json known = team(team_id);
  auto has_id = [&](std::int64_t id) {
    for (const auto& range : known) {
      if (range["id"].get<std::int64_t>() == id) return true;
    }
    return false;
  };
  nlohmann::json stored = nlohmann::json::array();
  for (const auto& entry : schedules) {
    auto range = range_of(entry);
    if (!range) return false;
    stored.push_back(std::move(*range));
  }
  // Ids are handed out only once the whole list was accepted; an id sent twice keeps only
  // its first range.
  std::set<std::int64_t> kept;
  for (auto& range : stored) {
    auto id = range["id"].get<std::int64_t>();
    // insert() runs only for a known id and fails on its second use. With ids 1 and 2 stored and 3
    // next, a save listing 2, 2 and 9 ends up with 2, 3 and 4.
    if (id == 0 || !has_id(id) || !kept.insert(id).second) range["id"] = next_id_++;
  }
  teams_.insert_or_assign(std::string(team_id), std::move(stored));
  return true;
}

void WorkspaceScheduleBook::clear() {
  teams_.clear();
  // Numbering restarts at 1, so 0 stays free to mean "no id yet".
  next_id_ = 1;
}

}  // namespace framewell::test_support
