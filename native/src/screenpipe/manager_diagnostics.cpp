#include <chrono>
#include <optional>
#include <thread>

#include "base/time/time.h"
#include "screenpipe/manager.h"

namespace framewell::screenpipe {
namespace {

// The local API's outcome as the bundle records it: {"Ok": reply} or {"Err": text}.
json::Json outcome_json(const Result<json::Json>& outcome) {
  json::Json wrapped = json::Json::object();
  if (outcome) {
    // Rebuilt as a sorted value so the engine's keys are written in byte order too.
    wrapped["Ok"] = json::Json::parse(outcome->dump());
  } else {
    wrapped["Err"] = outcome.error();
  }
  return wrapped;
}

json::Json sorted(const json::OrderedJson& value) {
  return json::Json::parse(value.dump());
}

}  // namespace

json::Json Manager::diagnostics() const {
  // Both requests in flight at once: the HD state on its own thread, health on this one.
  std::optional<Result<json::Json>> hd_outcome;
  std::jthread hd_request(
      [&] { hd_outcome.emplace(local_api_json("GET", "/capture/hd", std::nullopt)); });
  Result<json::Json> health_outcome = local_api_json("GET", "/health", std::nullopt);
  hd_request.join();

  json::Json value = json::Json::object();
  value["allow_software_video_encoder"] = allow_software_video_encoder_;
  std::optional<std::uint32_t> pid = child_pid.get();
  value["child_pid"] = pid ? json::Json(*pid) : json::Json(nullptr);
  std::optional<base::Clock::TimePoint> started = process_started_at.get();
  if (started) {
    auto age =
        std::chrono::duration_cast<std::chrono::nanoseconds>(services_.clock->now() - *started);
    value["process_age_seconds"] = static_cast<double>(age.count()) / 1'000'000'000.0;
  } else {
    value["process_age_seconds"] = nullptr;
  }
  value["config"] = sorted(to_json_value(get_config()));
  value["desired_running"] = desired_running.load();
  value["hd_capture_started"] = hd_capture_started.load();
  value["live_hd_state"] = outcome_json(*hd_outcome);
  value["live_health"] = outcome_json(health_outcome);
  std::optional<std::string> session = recording_session_id.get();
  value["recording_session_id"] = session ? json::Json(*session) : json::Json(nullptr);
  value["restart_attempt"] = restart_attempt.load();
  value["status"] = to_json_value(get_status());
  value["captured_at"] =
      time::format_rfc3339_shortest(time::system_now(), time::UtcSuffix::PlusZero);
  return value;
}

}  // namespace framewell::screenpipe
