/*
 * Keeps what the app knows about the engine: its status, session timing, storage state and last
 * health reading, and gives access to its local API. A reading goes from fetch_health_detail to
 * apply_health_detail, which may turn Starting into Running; publish_health_detail then adds the
 * disk warning and the recording start, and publish_health_snapshot emits and stores it. Statuses
 * pass through store_status under the status lock, which numbers them. The clock, measurements and
 * settings come from SupervisorServices, so each can be replaced.
 */
#include "screenpipe/manager.h"

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/ids.h"
#include "base/time/time.h"
#include "cloud_logs/scope.h"
#include "observability/log.h"
#include "sync/cleanup/storage.h"
#include "sync/engine/state.h"
#include "sync/session/writers.h"

namespace framewell::screenpipe {

namespace {

constexpr std::string_view SETTINGS_STORE = "settings.json";
constexpr std::string_view CAPTURE_FPS_KEY = "hdCaptureFps";
constexpr std::string_view LOCAL_API_KEY_PREFIX = "velto-";
// An engine that has stayed healthy this long has recovered; the back-off starts over.
constexpr std::chrono::seconds RESTART_COUNTER_RESET_AFTER{60};

void emit(const AppHandle& app, std::string_view event, const json::Json& payload) {
  // A handle without an event sink is allowed; the event is then dropped.
  if (app.events) app.events->emit(event, payload);
}

// round(x) with halves away from zero, clamped to i64.
std::int64_t round_to_i64(double value) {
  const double rounded = std::round(value);
  // The bound is 2^63, one more than the largest int64, which a double cannot hold exactly; hence
  // >= and not >. Casting a double outside the range is undefined, so both ends are caught first.
  // NaN would pass both tests, so callers must keep it out, as publish_health_detail does for a
  // reported figure.
  if (rounded >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // The builtin returns true when the sum does not fit. The largest int64 plus 1 therefore gives
  // no value, and the recording start is published as null instead of a wrapped number.
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

}  // namespace

// Fills in only the services left empty, so a caller can replace one and keep the real ones for
// the rest. The notifier gets no default here.
SupervisorServices SupervisorServices::real(SupervisorServices overrides) {
  if (!overrides.continuous_now) overrides.continuous_now = time::continuous_now;
  if (!overrides.read_setting) overrides.read_setting = sync::state::read_app_data_store;
  if (!overrides.measure_recordings)
    overrides.measure_recordings = sync::cleanup::get_recording_disk_usage;
  if (!overrides.measure_free_space) {
    overrides.measure_free_space = manager::capture_volume_available_bytes;
  }
  if (!overrides.observe_session) {
    overrides.observe_session = [](std::string_view session_id,
                                   const HdCaptureHealthDetail& detail) {
      // The five figures are passed by position, so their order must match the fields of the type
      // that observe takes.
      return sync::session_health::observe(
          session_id, {detail.requested_fps, detail.effective_fps, detail.capture_dropped_frames,
                       detail.encoder_dropped_frames, detail.skipped_frames});
    };
  }
  if (!overrides.begin_session) overrides.begin_session = sync::session_health::begin;
  if (!overrides.end_session) overrides.end_session = sync::session_health::end;
  if (!overrides.describe_permissions) {
    // Linux asks for no screen-recording or accessibility consent.
    overrides.describe_permissions = [] {
      return std::string("PermissionState { screen_capture: Granted, accessibility: Granted }");
    };
  }
  // The clock is a plain pointer that the manager does not own; whoever supplies one must keep it
  // alive as long as the manager.
  if (overrides.clock == nullptr) overrides.clock = &base::real_clock();
  return overrides;
}

std::shared_ptr<Manager> Manager::with_runtime(runtime::RecorderRuntimePaths paths,
                                               bool allow_software_video_encoder,
                                               SupervisorServices services) {
  return std::make_shared<Manager>(Private{}, std::move(paths), allow_software_video_encoder,
                                   std::move(services));
}

// config_ reads from `services` before services_ moves it away. Members are initialised in the
// order the class declares them, not the order written here, so config_ must stay declared ahead
// of services_.
Manager::Manager(Private, runtime::RecorderRuntimePaths paths, bool allow_software_video_encoder,
                 SupervisorServices services)
    : config_(services.config),
      runtime_paths_(std::move(paths)),
      allow_software_video_encoder_(allow_software_video_encoder),
      // Lives only in memory and changes with every run, so a key seen once is useless to
      // whoever saw it after the next restart.
      local_api_key_(std::string(LOCAL_API_KEY_PREFIX) + ids::new_uuid_v4()),
      services_(SupervisorServices::real(std::move(services))),
      status_(SequencedStatus{Status::stopped(), 0}) {}

Manager::~Manager() {
  // The background threads use every cell; stop them while the cells still exist.
  std::unique_ptr<Task> health;
  // The task is moved out under the cell's lock and joined after the lock is released; joining
  // inside would hang if the health thread needed the same cell to finish.
  health_check_task.with([&](std::unique_ptr<Task>& task) { health = std::move(task); });
  if (health) health->stop_and_join();
  tasks_.stop_all();
}

// --- configuration ---------------------------------------------------------------------

std::uint64_t Manager::saved_capture_fps() const {
  auto value = services_.read_setting(SETTINGS_STORE, CAPTURE_FPS_KEY);
  // A failed read and an absent setting are treated alike: both use the rate that
  // capture_fps_from_setting gives for a null pointer.
  if (!value || !*value) return capture_fps_from_setting(nullptr);
  return capture_fps_from_setting(&**value);
}

Config Manager::get_config() const {
  Config config = config_;
  // Read afresh on each call, so a changed setting shows up without a new manager; config_ itself
  // stays as constructed.
  config.hd_capture_fps = saved_capture_fps();
  return config;
}

// --- status ----------------------------------------------------------------------------

Status Manager::get_status() const {
  return status_.get().status;
}

SequencedStatus Manager::get_sequenced_status() const {
  return status_.get();
}

void Manager::set_status(const AppHandle& app, Status status) {
  auto current = status_.lock();
  // Only the log line depends on a change. Storing an equal status still raises the sequence, say
  // from 4 to 5, and sends both events again.
  if (current->status != status) {
    observability::log_debug(MANAGER_LOG_TARGET, "Screenpipe status: {} -> {}",
                             debug_form(current->status), debug_form(status));
  }
  store_status(app, *current, std::move(status));
}

// The caller must hold the status lock, since `held` refers to the value inside the cell.
void Manager::store_status(const AppHandle& app, SequencedStatus& held, Status status) {
  // The next number is taken from the old value before it is replaced; the initial Stopped has 0,
  // so the first stored status gets 1.
  held = SequencedStatus{std::move(status), held.sequence + 1};
  // Still under the lock, so the page receives the statuses in the order they were stored.
  // The sink only queues the event; it never waits for the page.
  emit(app, STATUS_EVENT, to_json_value(held.status));
  emit(app, SEQUENCED_STATUS_EVENT, to_json_value(held));
}

std::optional<std::string> Manager::current_recording_session_id() const {
  return recording_session_id.get();
}

// The timing has to go together with the id: while it is set, publish_health_detail keeps working
// out a recording start from it.
void Manager::clear_recording_session() {
  recording_session_id.set(std::nullopt);
  recording_session_timing.set(std::nullopt);
}

// --- storage ---------------------------------------------------------------------------

Result<std::uint64_t> Manager::ensure_capture_storage(
    std::optional<std::uint64_t> cached_recordings_bytes) {
  struct Sample {
    std::uint64_t recordings_bytes = 0;
    std::optional<std::uint64_t> free_bytes;
  };
  // The folder walk and the volume query touch the disk: keep them off the caller's thread
  // and away from every lock.
  auto measured = cloud_logs::spawn_blocking([this, cached_recordings_bytes]() -> Result<Sample> {
    Sample sample;
    // A caller that already knows the size skips the folder walk; the free space is measured every
    // time.
    if (cached_recordings_bytes) {
      sample.recordings_bytes = *cached_recordings_bytes;
    } else {
      auto recordings = services_.measure_recordings();
      if (!recordings) return fail(std::move(recordings.error()));
      sample.recordings_bytes = *recordings;
    }
    sample.free_bytes = services_.measure_free_space();
    return sample;
  });
  // A placeholder, since get() either replaces it or throws, and both handlers return.
  Result<Sample> sample = fail("");
  try {
    // Waits for the task, which uses `this`, and rethrows what it threw; the handlers turn that
    // into a failure text so that no exception reaches the caller.
    sample = measured.get();
  } catch (const std::exception& error) {
    return fail("Could not check recording storage: {}", error.what());
  } catch (...) {
    return fail("Could not check recording storage: {}", "the measurement failed");
  }
  if (!sample) return fail(std::move(sample.error()));

  // The check gets the flag by reference under its lock, so it can compare with the earlier state
  // and change it in one step, without another caller coming in between.
  auto notify = low_disk_warning.with([&](bool& warning) {
    return manager::check_capture_storage(sample->free_bytes, sample->recordings_bytes, warning);
  });
  // Three outcomes: a failure stops the caller, true asks for a notification, and false passes in
  // silence. The notification is shown after the flag's lock is released.
  if (!notify) return fail(std::move(notify.error()));
  if (*notify) manager::show_low_disk_notification(services_.notifier.get(), LOW_DISK_WARNING);
  // The caller can hand this size in again as cached_recordings_bytes.
  return sample->recordings_bytes;
}

// --- local API -------------------------------------------------------------------------

Result<std::string> Manager::local_api_body(std::string_view method, std::string_view path,
                                            std::optional<json::Json> body,
                                            std::chrono::milliseconds timeout,
                                            std::stop_token cancel) const {
  // The single place where the port and the key are added; the JSON and HD state calls both come
  // through here.
  return local_api_call(config_.port, local_api_key_,
                        LocalApiRequest{std::string(method), std::string(path), std::move(body),
                                        timeout, std::move(cancel)});
}

Result<json::Json> Manager::local_api_json(std::string_view method, std::string_view path,
                                           std::optional<json::Json> body,
                                           std::chrono::milliseconds timeout,
                                           std::stop_token cancel) const {
  auto reply = local_api_body(method, path, std::move(body), timeout, std::move(cancel));
  if (!reply) return fail(std::move(reply.error()));
  return local_api_json_reply(path, *reply);
}

Result<HdState> Manager::local_api_hd_state(std::string_view method, std::string_view path,
                                            std::optional<json::Json> body,
                                            std::chrono::milliseconds timeout,
                                            std::stop_token cancel) const {
  auto reply = local_api_body(method, path, std::move(body), timeout, std::move(cancel));
  if (!reply) return fail(std::move(reply.error()));
  return local_api_hd_state_reply(path, *reply);
}

Result<HdState> Manager::hd_state() const {
  return local_api_hd_state("GET", "/capture/hd", std::nullopt);
}

// --- health ----------------------------------------------------------------------------

std::string Manager::health_url() const {
  return fmt::format("http://127.0.0.1:{}/health", config_.port);
}

Result<HealthDetail> Manager::fetch_health_detail(const http_client::Client& client,
                                                  const std::string& url, std::stop_token cancel) {
  // No key: /health is the engine's open route.
  auto reply = client.send(
      http_client::Request("GET", url).with_timeout(LOCAL_API_TIMEOUT).with_cancel(cancel));
  if (!reply) return fail("request failed: {}", reply.error().message);
  // Unlike local_api_call, the status is not tested: a 503 with a JSON body still gives a detail,
  // with status_code 503. Only a missing reply, an unreadable body or broken JSON is a failure.
  auto body = reply->bytes();
  if (!body) return fail("invalid response: {}", body.error());
  auto value = json::parse(*body);
  if (!value) return fail("invalid response: {}", value.error());
  return health_detail_from_reply(static_cast<std::uint16_t>(reply->status), *value);
}

void Manager::apply_health_detail(const AppHandle& app, HealthDetail detail) {
  // A reading that arrives once the engine is no longer wanted is dropped: neither the status nor
  // the stored snapshot changes.
  if (!desired_running.load()) return;
  // Tries the lock and does not wait, so a health check is not held up by a recovery. Once taken,
  // it is kept to the end of the method, so no holder of this lock can act between the changes
  // below.
  std::unique_lock restart(restart_lock, std::try_to_lock);
  if (!restart.owns_lock()) {
    // A recovery is deciding about this engine: show the reading, change nothing.
    publish_health_snapshot(app, std::move(detail));
    return;
  }
  if (auto started = process_started_at.get(); started) {
    const auto ran =
        std::chrono::duration_cast<std::chrono::seconds>(services_.clock->now() - *started);
    // The cast drops fractions: 59.9 s counts as 59 and keeps the attempts, 60 s clears them.
    // Without a start time the counter stays as it is.
    if (ran >= RESTART_COUNTER_RESET_AFTER) restart_attempt.store(0);
  }
  {
    auto status = status_.lock();
    // Tested and stored under one lock, so a status set by another thread in between cannot be
    // overwritten. Only Starting moves to Running; a later healthy reading leaves other statuses
    // alone.
    if (status->status.kind == Status::Kind::Starting)
      store_status(app, *status, Status::running());
  }
  publish_health_detail(app, std::move(detail));
}

void Manager::publish_health_detail(const AppHandle& app, HealthDetail detail) {
  // Taken from the manager's own flag, which replaces whatever the detail held.
  detail.disk_space_warning =
      low_disk_warning.get() ? std::optional<std::string>(LOW_DISK_WARNING) : std::nullopt;

  recording_session_timing.with([&](std::optional<RecordingSessionTiming>& timing) {
    if (!timing) return;
    const auto started_plus = [&](double offset_ms) {
      return checked_add(timing->started_at_ms, round_to_i64(offset_ms));
    };
    // An offset once accepted is kept, so later readings cannot shift the start. With
    // started_at_ms 1,000,000 and an offset of 1500.5, the offset rounds to 1501 and the start is
    // 1,001,501.
    if (timing->media_start_offset_ms) {
      detail.recording_started_at_ms = started_plus(*timing->media_start_offset_ms);
      return;
    }
    const auto reported =
        detail.hd_capture ? detail.hd_capture->media_start_relative_ms : std::optional<double>();
    // A missing, infinite, NaN or negative figure gives null and stores no offset, so the next
    // reading gets another try.
    if (!reported || !std::isfinite(*reported) || *reported < 0.0) {
      detail.recording_started_at_ms = std::nullopt;
      return;
    }
    // The engine cannot have begun its media after "now": such a figure belongs to another
    // clock, so wait for a sample that fits.
    const auto since_start_ns =
        std::max<std::int64_t>(0, services_.continuous_now().count() -
                                      static_cast<std::int64_t>(timing->start_continuous_ns));
    // Whole seconds and the remainder are converted apart: 2,500,000,000 ns gives 2 + 0.5 s, or
    // 2500 ms. A reported 1500.5 then fits and is kept, while 3000 is put off. A clock reading
    // before the start counts as 0.
    const double elapsed_ms = (static_cast<double>(since_start_ns / 1'000'000'000) +
                               static_cast<double>(since_start_ns % 1'000'000'000) / 1e9) *
                              1000.0;
    if (*reported <= elapsed_ms) {
      timing->media_start_offset_ms = *reported;
      detail.recording_started_at_ms = started_plus(*reported);
    } else {
      detail.recording_started_at_ms = std::nullopt;
    }
  });

  if (auto session = current_recording_session_id(); session && detail.hd_capture) {
    // The summary is a side result: if it fails, that is logged and the health reading is still
    // published. The timing lock is already released here.
    if (auto observed = services_.observe_session(*session, *detail.hd_capture); !observed) {
      observability::log_debug(MANAGER_LOG_TARGET, "Capture summary unavailable: {}",
                               observed.error());
    }
  }
  publish_health_snapshot(app, std::move(detail));
}

void Manager::publish_health_snapshot(const AppHandle& app, HealthDetail detail) {
  // The round trip through text turns the ordered object into the generic JSON that is emitted, so
  // the event's keys end up sorted.
  if (app.events)
    app.events->emit(HEALTH_DETAIL_EVENT,
                     json::Json::parse(json::dump_compact(to_json_value(detail))));
  // Comes last because it moves `detail` away, which the event above still needs.
  last_health_detail.set(std::move(detail));
}

std::optional<HealthDetail> Manager::get_health_detail() const {
  return last_health_detail.get();
}

std::optional<HealthDetail> Manager::refresh_health_detail(const AppHandle& app) {
  // No request is sent to a stopped engine; the last reading, if there is one, is returned as it
  // stands.
  if (get_status().kind == Status::Kind::Stopped) return get_health_detail();
  auto client = http_client::direct_client();
  // Without a client nothing was learned about the engine, so the stored reading is left alone and
  // the caller gets no value.
  if (!client) return std::nullopt;
  auto detail = fetch_health_detail(*client, health_url());
  if (!detail) {
    observability::log_debug(MANAGER_LOG_TARGET, "Screenpipe health refresh failed: {}",
                             detail.error());
    // Skips apply_health_detail, so a failed fetch cannot turn Starting into Running or clear the
    // restart counter, yet the record still gets the disk warning and a known recording start.
    publish_health_detail(app, unreachable_health_detail());
  } else {
    apply_health_detail(app, std::move(*detail));
  }
  // Returns the stored reading, not the fetched one: if apply_health_detail dropped the new
  // detail, this is the earlier one.
  return get_health_detail();
}

}  // namespace framewell::screenpipe
