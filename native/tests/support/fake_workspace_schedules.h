// The fake workspace server's weekly schedules: one list of ranges per team, read with the
// "get" action and replaced as a whole by "save", as the real schedules endpoint does.
// Not synchronised: the server calls it under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framewell::test_support {

inline constexpr std::string_view kSchedulesPath = "/api/framewell/workspace/schedules";

struct ScheduleExchange {
  int status = 200;
  std::string body;
  // Whether the request changed the stored schedules (a good "save").
  bool saved = false;
};

class WorkspaceScheduleBook {
 public:
  // Answers one posted body: {"action": "get" | "save", "team_id": text, "timezone": text,
  // "schedules": [...] for a save}. A save keeps the id of a range the team already has,
  // numbers new ranges, and derives end_weekday (the next day when the end is at or before
  // the start); a save with a malformed list gets 400 with {"error": ...} and changes
  // nothing. A body that is no get or save of a team is not a schedules request: nothing
  // (the endpoint's plain answer is used).
  std::optional<ScheduleExchange> exchange(std::string_view request_body);
  // The team's stored list as a JSON array (empty when it has none).
  nlohmann::json team(std::string_view team_id) const;
  // Replaces a team's list as a save would; false (and nothing stored) when the list is
  // malformed.
  bool replace(std::string_view team_id, const nlohmann::json& schedules);
  // Forgets every team and numbers ranges from 1 again.
  void clear();

 private:
  std::map<std::string, nlohmann::json, std::less<>> teams_;
  std::int64_t next_id_ = 1;
};

}  // namespace framewell::test_support
