// A crash-report service for tests: accepts event envelopes on 127.0.0.1, remembers each
// with its auth header, and can answer with an error status or hold the request until it
// stops (to show that a stopping client does not wait for it).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace framewell::test_support {

struct ReceivedEnvelope {
  std::string path;
  std::string auth;
  std::string content_type;
  nlohmann::json header;
  nlohmann::json item_header;
  nlohmann::json event;
};

class FakeCrashIngest {
 public:
  FakeCrashIngest();
  // Calls `before_listening` once the port is bound and before any thread of the service
  // starts, so a test can put the service's address into the environment while no other
  // thread runs.
  explicit FakeCrashIngest(const std::function<void(const FakeCrashIngest&)>& before_listening);
  // Stops, as stop() does.
  ~FakeCrashIngest();
  FakeCrashIngest(const FakeCrashIngest&) = delete;
  FakeCrashIngest& operator=(const FakeCrashIngest&) = delete;

  // "http://<key>@127.0.0.1:<port>/<project>", with the given path before the project.
  std::string dsn(const std::string& key = "publickey", const std::string& project = "42",
                  const std::string& prefix = "/") const;
  int port() const;

  void set_status(int status);
  // Requests are recorded, then held without an answer until the server stops.
  void set_stall(bool stall);

  // Lets a held request go, stops listening and joins the service's threads; what was
  // received stays readable. Safe to call twice.
  void stop();

  std::vector<ReceivedEnvelope> envelopes() const;
  // Waits until at least `count` envelopes arrived; false after `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace framewell::test_support
