// The local API: /health for anyone, the /capture/hd routes only with the run's key.
#include <httplib.h>

#include <chrono>
#include <thread>

#include "fake_engine.h"

namespace fake_engine {

namespace {

// Guarded, because a stop signal may come while the server is still being set up.
std::mutex server_mutex;
// Points at the server that lives on serve_local_api's stack, so it is set only while that
// function is running and must be null again before it returns.
httplib::Server* running_server = nullptr;

// Whole seconds, rounded down: 59.9 s gives 59. A reversed pair gives 0, because a negative count
// cast to unsigned would become a huge number.
std::uint64_t seconds_between(std::chrono::steady_clock::time_point from,
                              std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// What the engine does after HD capture stopped: it finishes the chunk it was writing.
// Detached, with nothing of the engine's: the process may end first.
void close_last_chunk_later(const Engine& engine, std::int64_t after_ms) {
  // The chunk number is worked out on the calling thread, before the wait: with 4 chunks written
  // the record says 5, however many are written meanwhile.
  std::thread([chunk = engine.chunks_written.load() + 1, after_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    append_record(
        "chunk_closes.jsonl",
        {{"chunk", chunk}, {"at_ns", std::chrono::steady_clock::now().time_since_epoch().count()}});
  }).detach();
}

Json health_body(Engine& engine, const Script& script) {
  const bool active = engine.hd.active();
  // Unless scripted, the media start is the session's elapsed time plus the engine's age, capped
  // at 250 ms. With 5000 ms elapsed it reads 5100 at 100 ms of age, then stays at 5250 from 250 ms
  // on.
  const double since_start_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - engine.started)
          .count();
  Json hd = {
      {"media_start_relative_ms",
       script.media_start_relative_ms.value_or(
           static_cast<double>(engine.options.recording_session_elapsed_ms.value_or(0)) +
           std::min(since_start_ms, 250.0))},
      {"status", script.hd_status.value_or(active ? "recording" : "idle")},
      {"degraded", false},
      {"last_error", script.hd_last_error ? Json(*script.hd_last_error) : Json(nullptr)},
      {"last_frame_timestamp", nullptr},
      {"frames_seen_current_chunk", engine.frames_written.load()},
      {"frames_written_current_chunk", engine.frames_written.load()},
      {"encoder", "libx264"},
      {"hardware_encoder", false},
      {"capture_method", "fake"},
      {"requested_fps", static_cast<double>(engine.options.hd_fps)},
      {"effective_fps", static_cast<double>(engine.options.hd_fps)},
      {"capture_dropped_frames", 0},
      {"skipped_frames", 0},
      {"encoder_dropped_frames", 0},
      {"segment_sequence", engine.chunks_written.load()},
      {"host_pid", ::getpid()},
      {"host_restart_count", 0},
      {"software_encoder_approval_required", script.software_encoder_approval_required},
  };
  return {{"status", "healthy"},
          {"frame_status", "ok"},
          {"audio_status", "disabled"},
          {"message", "Fake engine is capturing."},
          {"verbose_instructions", nullptr},
          {"hd_capture", hd}};
}

void reply_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// Blocks while the script says to hang, so the caller's time-out is what ends the call.
void hang_while_scripted(Engine& engine) {
  // The script is read again every 50 ms, so clearing `hang` frees waiting calls. Stopping frees
  // them too; otherwise a held handler would keep the server from finishing its shutdown.
  while (!engine.stopping.load() && load_script().hang) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Takes only a non-negative JSON integer. A missing key, -5, 1.5 or "60" gives the fallback.
std::uint64_t number_in(const Json& body, const char* key, std::uint64_t fallback) {
  auto it = body.find(key);
  return it != body.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

}  // namespace

// The mutex is not recursive, so the public methods take it once and build their answer through
// state_locked, which expects it to be held.
Json HdTimer::state(const Script& script) {
  std::lock_guard lock(mutex_);
  return state_locked(script);
}

Json HdTimer::state_locked(const Script& script) {
  const auto now = std::chrono::steady_clock::now();
  // Nothing runs when the timer ends; the first state built after that moment clears it. Both
  // times are reset together, so they are either both set or both empty.
  if (ends_ && *ends_ <= now) {
    started_.reset();
    ends_.reset();
  }
  Json state = {{"active", ends_.has_value()},
                {"intervalMs", 1000},
                {"session", started_ ? Json{{"mode", "timer"}} : Json(nullptr)},
                {"elapsedSecs", started_ ? Json(seconds_between(*started_, now)) : Json(nullptr)},
                {"remainingSecs", ends_ ? Json(seconds_between(now, *ends_)) : Json(nullptr)},
                {"defaultMode", "timer"},
                {"meeting", false}};
  // Changes only the answer, not the timer, so a number can appear here even when `active` is
  // false.
  if (script.hd_remaining_secs) state["remainingSecs"] = *script.hd_remaining_secs;
  return state;
}

// Replaces a timer already running rather than adding to it. A duration of 0 has ended by the time
// state_locked looks, so the answer is already inactive.
Json HdTimer::start(std::uint64_t duration_secs, const Script& script) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  started_ = now;
  ends_ = now + std::chrono::seconds(duration_secs);
  return state_locked(script);
}

Json HdTimer::extend(std::uint64_t additional_secs, const Script& script) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // A running timer keeps its start and gains time: 100 s left plus 60 gives 160. With none, or
  // one that has run out, a new timer begins now, so the same call gives 60 and the time since the
  // old end is not counted.
  if (!ends_ || *ends_ <= now) {
    started_ = now;
    ends_ = now;
  }
  *ends_ += std::chrono::seconds(additional_secs);
  return state_locked(script);
}

Json HdTimer::stop(const Script& script) {
  std::lock_guard lock(mutex_);
  started_.reset();
  ends_.reset();
  return state_locked(script);
}

// Compares without clearing, so a timer that has run out reads as inactive here even before a
// state call resets it.
bool HdTimer::active() {
  std::lock_guard lock(mutex_);
  return ends_ && *ends_ > std::chrono::steady_clock::now();
}

// Blocks its caller until the server stops. False means only that the bind failed; a stop that
// arrives before listening still returns true, since main treats false as a fatal error.
bool serve_local_api(Engine& engine) {
  httplib::Server server;
  server.set_keep_alive_timeout(1);

  server.Get("/health", [&](const httplib::Request&, httplib::Response& response) {
    // The wait comes before the script is loaded, so the answer follows the script as it stands
    // once the hang is lifted.
    hang_while_scripted(engine);
    const Script script = load_script();
    reply_json(response, script.health_status_code, health_body(engine, script));
  });

  // Builds one handler per action, so all four routes share the same order: record, hang, key
  // check, scripted failure, action. `action` is captured by copy because the parameter is gone by
  // the time a request arrives.
  const auto hd_route = [&](const std::string& action) {
    return [&engine, action](const httplib::Request& request, httplib::Response& response) {
      // An engine started without a key refuses every HD call.
      const bool authorised =
          !engine.api_key.empty() &&
          request.get_header_value("Authorization") == "Bearer " + engine.api_key;
      Json body = request.body.empty() ? Json(nullptr) : Json::parse(request.body, nullptr, false);
      // Recorded before anything can hold or refuse the call, so a test also sees requests that
      // were answered 401, failed by script or left hanging. The body is kept as received, even
      // when it is not JSON.
      append_record("requests.jsonl",
                    {{"method", request.method},
                     {"path", request.path},
                     {"body", request.body},
                     {"content_type", request.get_header_value("Content-Type")},
                     {"authorised", authorised},
                     // When it came, on the machine's monotonic clock, so a
                     // test can time what follows from the engine's view.
                     {"at_ns", std::chrono::steady_clock::now().time_since_epoch().count()}});
      hang_while_scripted(engine);
      if (!authorised) {
        response.status = 401;
        response.set_content("unauthorized", "text/plain");
        return;
      }
      const Script script = load_script();
      if (script.hd_route_status) {
        response.status = *script.hd_route_status;
        response.set_content("scripted failure", "text/plain");
        return;
      }
      // Malformed JSON was parsed without exceptions into a discarded value; like an empty body or
      // an array, it becomes {} here, so the default of 7200 seconds applies.
      if (!body.is_object()) body = Json::object();
      if (action == "state") return reply_json(response, 200, engine.hd.state(script));
      if (action == "start") {
        return reply_json(response, 200,
                          engine.hd.start(number_in(body, "durationSecs", 7200), script));
      }
      if (action == "extend") {
        return reply_json(response, 200,
                          engine.hd.extend(number_in(body, "additionalSecs", 7200), script));
      }
      if (script.hd_stop_ignored) return reply_json(response, 200, engine.hd.state(script));
      reply_json(response, 200, engine.hd.stop(script));
      // Reached only by a stop that was really carried out; an ignored one returns above and
      // records no chunk close. It runs even if no timer was active.
      close_last_chunk_later(engine, script.last_chunk_close_ms);
    };
  };
  server.Get("/capture/hd", hd_route("state"));
  server.Post("/capture/hd/start", hd_route("start"));
  server.Post("/capture/hd/extend", hd_route("extend"));
  server.Post("/capture/hd/stop", hd_route("stop"));

  if (!server.bind_to_port("127.0.0.1", engine.options.port)) return false;
  {
    std::lock_guard lock(server_mutex);
    // The signal thread sets `stopping` before it asks for this mutex. A stop that found no server
    // registered is therefore seen here, and listening never begins.
    if (engine.stopping.load()) return true;
    running_server = &server;
  }
  print_line(stdout, "Local API listening on 127.0.0.1:" + std::to_string(engine.options.port));
  server.listen_after_bind();
  // Cleared under the lock before `server` is destroyed, so stop_local_api cannot reach a dead
  // object.
  std::lock_guard lock(server_mutex);
  running_server = nullptr;
  return true;
}

void stop_local_api() {
  // Held across stop() so that serve_local_api cannot return and destroy the server during the
  // call. With no server registered this does nothing.
  std::lock_guard lock(server_mutex);
  if (running_server != nullptr) running_server->stop();
}

}  // namespace fake_engine
