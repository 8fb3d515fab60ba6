// An engine local API inside the test process: answers every route from a queue of lined-up
// answers, then with the standing answer, and remembers each request it was sent.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/env_readers.h"

namespace framewell::support {

struct ScriptedAnswer {
  int status = 200;
  std::string body;
};

struct SeenLocalApiRequest {
  std::string method;
  std::string path;
  std::string authorization;
  bool has_content_type = false;
  std::string content_type;
  std::string body;

  // "METHOD /path body"
  std::string line() const { return method + " " + path + " " + body; }
};

class ScriptedLocalApi {
 public:
  ScriptedLocalApi() {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      seen_.push_back({request.method, request.path, request.get_header_value("Authorization"),
                       request.has_header("Content-Type"), request.get_header_value("Content-Type"),
                       request.body});
      ScriptedAnswer answer = standing_;
      if (!lined_up_.empty()) {
        answer = lined_up_.front();
        lined_up_.pop_front();
      }
      response.status = answer.status;
      response.body = answer.body;
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    reading_.emplace();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ScriptedLocalApi() {
    server_.stop();
    thread_.join();
    reading_.reset();
  }
  ScriptedLocalApi(const ScriptedLocalApi&) = delete;
  ScriptedLocalApi& operator=(const ScriptedLocalApi&) = delete;

  // The answer given whenever nothing is lined up.
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    standing_ = {status, std::move(body)};
  }
  // Answers for the next requests, in order; forgets the requests seen so far.
  void line_up(std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    lined_up_.assign(answers.begin(), answers.end());
    seen_.clear();
  }
  std::vector<SeenLocalApiRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::uint16_t port() const { return port_; }

 private:
  httplib::Server server_;
  // Held while the server runs: the environment stays as it is meanwhile.
  std::optional<support::EnvReader> reading_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  ScriptedAnswer standing_{500, "nothing lined up"};
  std::deque<ScriptedAnswer> lined_up_;
  std::vector<SeenLocalApiRequest> seen_;
};

}  // namespace framewell::support
