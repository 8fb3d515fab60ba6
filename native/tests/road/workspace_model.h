// The stand-in workspace server's behaviour for the road tests, as a real server behaves:
// it signs the worker in and refreshes the session, accepts only the current access token,
// confirms every capture row, mirrored row and input event it was sent (and counts how often
// each one arrived, so a test can tell "exactly once"), hands out storage addresses on the
// same server for recordings and diagnostics, and acknowledges telemetry and logs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_workspace_server.h"

namespace framewell::road {

inline constexpr const char* kWorkerEmail = "road.worker@velto.example";
inline constexpr const char* kWorkerPassword = "road-password-4d7e1b9a";
inline constexpr const char* kWorkerId = "6b0f7c52-1e3d-4f6a-8b9c-2d4e6f8a0b1c";
inline constexpr const char* kTeamLabel = "Support";
inline constexpr const char* kTaskTitle = "Answer the support queue";

class WorkspaceModel {
 public:
  // Installs the responders on `server`, which must outlive this model's use.
  void install(test_support::FakeWorkspaceServer& server);

  // Until recover(), every delivery endpoint (ingest, checkpoints, recordings, sessions,
  // telemetry, logs) answers `status`, as a server in trouble does.
  void fail_deliveries_with(int status);
  void recover();

  // The next capture batch that carries frames is applied (its rows count as received) and
  // then held without an answer until release_held_batch(), as a pass caught mid-request.
  void hold_next_batch();
  // Waits until a batch is held; the rows of the pass it belongs to (everything received
  // since the previous capture batch was answered: input events as "input_events", mirrored
  // rows as "table:<name>", capture rows by collection), which the program may send again
  // after losing the pass. Empty on time-out.
  using RowIds = std::map<std::string, std::set<std::int64_t>>;
  RowIds wait_for_held_batch(std::chrono::milliseconds timeout);
  void release_held_batch();

  // The access token stops working (the next request with it gets 401, as an expired
  // session does); a refresh hands out a new one.
  void expire_access_token();

  struct Delivered {
    // Capture rows: local id -> times received, per collection ("frames", ...).
    std::map<std::string, std::map<std::int64_t, int>> collections;
    // Mirrored rows: row key -> times received, per table.
    std::map<std::string, std::map<std::string, int>> tables;
    // Input events of checkpoints: local id -> times received.
    std::map<std::int64_t, int> input_events;
    // The bodies of recording completions, in order.
    std::vector<std::string> completed_recordings;
    std::vector<std::string> session_manifests;
    // Access tokens handed out, in order; refresh tokens likewise.
    std::vector<std::string> access_tokens;
    std::vector<std::string> refresh_tokens;
    int refused_with_401 = 0;
    // Delivery requests answered with the failure status of fail_deliveries_with().
    int failed_deliveries = 0;
    // Shift requests, as the page sent them.
    std::vector<std::string> shift_requests;
  };
  Delivered delivered() const;

  // Every token the model handed out and the API key, for the secrets check.
  std::set<std::string> secrets() const;

 private:
  test_support::ScriptedReply sign_in(const test_support::RecordedRequest& request, bool refresh);
  // Null when the request carries the current access token, else the 401 to answer.
  std::optional<test_support::ScriptedReply> refuse_unless_current(
      const test_support::RecordedRequest& request);
  test_support::ScriptedReply sync(const test_support::RecordedRequest& request);
  test_support::ScriptedReply checkpoint(const test_support::RecordedRequest& request);
  // The workday endpoints (bootstrap, shift, tasks, report), answered by the fake server's
  // workday once the access token is the current one.
  test_support::ScriptedReply workspace(const test_support::RecordedRequest& request);

  test_support::FakeWorkspaceServer* server_ = nullptr;
  mutable std::mutex mutex_;
  Delivered delivered_;
  std::string current_access_;
  int uploads_ = 0;
  int messages_ = 0;
  int failing_status_ = 0;
  enum class Hold { none, armed, holding, released } hold_ = Hold::none;
  RowIds held_rows_;
  // The rows received since the last capture batch was answered.
  RowIds pass_rows_;
  std::condition_variable held_changed_;
};

}  // namespace framewell::road
