/*
 * Runs an HTTP server on its own thread that parses each posted envelope and stores it in a
 * mutex-guarded State shared with the test. The handler signals a condition variable after
 * storing, which wakes a test blocked in wait_for; the same variable releases stalled handlers at
 * shutdown. The constructor binds the port, runs the caller's callback, then starts the thread and
 * returns once the server runs. Stopping reverses this, and the handler's reference to State stays
 * valid because the thread is joined before State is freed.
 */
#include "support/fake_crash_ingest.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "support/env_readers.h"

namespace framewell::test_support {

struct FakeCrashIngest::State {
  httplib::Server server;
  std::thread thread;
  // Held while the service runs: the environment stays as it is meanwhile.
  std::optional<support::EnvReader> reading;
  int port = 0;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedEnvelope> envelopes;
  int status = 200;
  bool stall = false;
  bool stopping = false;
};

namespace {

ReceivedEnvelope read_envelope(const httplib::Request& request) {
  ReceivedEnvelope envelope;
  envelope.path = request.path;
  envelope.auth = request.get_header_value("X-Sentry-Auth");
  envelope.content_type = request.get_header_value("Content-Type");
  std::istringstream lines(request.body);
  std::string line;
  // With exceptions turned off, a line that is not JSON becomes a discarded value instead of
  // throwing inside the handler. A body with fewer than three lines leaves the remaining fields
  // null.
  if (std::getline(lines, line)) envelope.header = nlohmann::json::parse(line, nullptr, false);
  if (std::getline(lines, line)) envelope.item_header = nlohmann::json::parse(line, nullptr, false);
  if (std::getline(lines, line)) envelope.event = nlohmann::json::parse(line, nullptr, false);
  return envelope;
}

}  // namespace

FakeCrashIngest::FakeCrashIngest() : FakeCrashIngest([](const FakeCrashIngest&) {}) {}

FakeCrashIngest::FakeCrashIngest(
    const std::function<void(const FakeCrashIngest&)>& before_listening)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.server.Post(R"(/.*api/[^/]+/envelope/)",
                    [&state](const httplib::Request& request, httplib::Response& response) {
                      std::unique_lock lock(state.mutex);
                      state.envelopes.push_back(read_envelope(request));
                      state.changed.notify_all();
                      // Waiting releases the mutex, so the test can still read envelopes or change
                      // the status while this request hangs. The status is read after the wait, so
                      // a held request answers with the value in force at release.
                      if (state.stall) state.changed.wait(lock, [&] { return state.stopping; });
                      response.status = state.status;
                      response.set_content(R"({"id":"ok"})", "application/json");
                    });
  state.port = state.server.bind_to_any_port("127.0.0.1");
  before_listening(*this);
  state.reading.emplace();
  state.thread = std::thread([&state] { state.server.listen_after_bind(); });
  while (!state.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeCrashIngest::~FakeCrashIngest() {
  stop();
}

void FakeCrashIngest::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  // Stalled handlers must be released before the join below: the server's thread waits for its
  // running handlers, and one still waiting for the stopping flag would block it forever.
  state_->changed.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
  state_->reading.reset();
}

std::string FakeCrashIngest::dsn(const std::string& key, const std::string& project,
                                 const std::string& prefix) const {
  return fmt::format("http://{}@127.0.0.1:{}{}{}", key, state_->port, prefix, project);
}

int FakeCrashIngest::port() const {
  return state_->port;
}

void FakeCrashIngest::set_status(int status) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
}

void FakeCrashIngest::set_stall(bool stall) {
  std::lock_guard lock(state_->mutex);
  state_->stall = stall;
}

std::vector<ReceivedEnvelope> FakeCrashIngest::envelopes() const {
  std::lock_guard lock(state_->mutex);
  return state_->envelopes;
}

bool FakeCrashIngest::wait_for(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->envelopes.size() >= count; });
}

}  // namespace framewell::test_support
