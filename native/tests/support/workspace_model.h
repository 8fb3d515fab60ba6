// The stand-in workspace server's behaviour, as a real server behaves. It is what the fake
// server answers every workspace endpoint with when a test has scripted nothing for it, so
// the demo, the road tests, the end-to-end tests and the page's tests all meet one server:
// - the web application's browser sign-in page at /login (fake_workspace_server_login.h),
//   which hands out sessions as sign-in does;
// - sign-in and refresh for the accounts it was given; once it has handed out a session,
//   only that session's current access token is accepted (401 otherwise, as an expired
//   session is). Before that it takes any bearer token, for tests that begin signed in
//   with a token of their own;
// - ingest gives each (user, machine) a device id and confirms every capture row and
//   mirrored row it was sent; checkpoints commit every input event; it counts how often
//   each row arrived, so a test can tell "exactly once";
// - recordings, images and diagnostics get signed storage addresses on the same server;
//   a completion is checked against the bytes storage holds (size and SHA-256) and refused
//   when they differ;
// - telemetry and log batches are acknowledged item by item; session manifests are kept;
// - the workday (teams, tasks, the shift with its clocks, the report) and the teams' weekly
//   schedules, once seeded.
// Not synchronised with the fake server: it has its own lock and calls back into the server
// (storage) only without holding the server's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_workspace_schedules.h"
#include "support/fake_workspace_server.h"
#include "support/fake_workspace_server_workday.h"

namespace framewell::test_support {

struct WorkspaceAccount {
  std::string email;
  std::string password;
  std::string user_id;
};

class WorkspaceModel {
 public:
  // How the model reaches the server's storage: the signed address of an object key, and
  // the bytes stored under a key (nothing when none were uploaded).
  struct Storage {
    std::function<std::string(std::string_view key)> signed_upload_url;
    std::function<std::optional<std::string>(std::string_view key)> stored_object;
  };
  explicit WorkspaceModel(Storage storage);

  // The answer to a request for one of kWorkspaceEndpoints or the sign-in page; nothing for
  // any other path.
  // May block (hold_next_batch) until released.
  std::optional<ScriptedReply> answer(const RecordedRequest& request);

  void add_account(WorkspaceAccount account);
  // {"accounts": [{"email", "password", "user_id"}...], "workday": {...} (FakeWorkday's
  // seed)}; either key may be left out. False, and nothing changed, when the text is
  // not such an object.
  bool seed(const nlohmann::json& seed);
  // Forgets accounts, sessions, everything received, the workday and the schedules.
  void reset();

  FakeWorkday& workday() { return workday_; }
  // A team's weekly ranges as a JSON array; see WorkspaceScheduleBook.
  nlohmann::json team_schedules(std::string_view team_id) const;
  bool set_team_schedules(std::string_view team_id, const nlohmann::json& schedules);

  // The log route leaves out the last `count` event ids of every batch it acknowledges.
  void withhold_log_acknowledgements(std::size_t count);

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
    // The bodies of accepted recording completions, in order.
    std::vector<std::string> completed_recordings;
    // Completions refused because storage did not hold the bytes they describe.
    int refused_completions = 0;
    std::vector<std::string> session_manifests;
    // Telemetry items and log events acknowledged, by client id and event id.
    std::set<std::string> telemetry_snapshots;
    std::set<std::string> telemetry_events;
    std::set<std::string> log_events;
    // Object keys handed out for diagnostics bundles, in order.
    std::vector<std::string> diagnostics_keys;
    // Device ids handed out, by "user/machine".
    std::map<std::string, std::string> devices;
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

  // Every token the model handed out and every account's password, for the secrets check.
  std::set<std::string> secrets() const;

  // What has been received, for a person watching a demo: distinct rows per collection and
  // mirrored table, input events, chunks stored with their SHA-256 checked, telemetry,
  // logs, session manifests, diagnostics bundles, and the requests refused.
  nlohmann::json summary() const;
  // The same as short lines of text.
  std::string summary_text() const;

 private:
  ScriptedReply sign_in(const RecordedRequest& request, bool refresh);
  // GET shows the form, POST signs in and hands the session back through the return link.
  ScriptedReply browser_sign_in(const RecordedRequest& request);
  // A new session for the account, which becomes the only one accepted; its five values
  // as sign-in answers them. Called with the lock held.
  nlohmann::json issue_session(const WorkspaceAccount& account);
  // Null when the request may go on, else the answer to give: the delivery failure of
  // fail_deliveries_with() for `delivery` requests, or 401 for a token that is not the
  // current one. Called with the lock held.
  std::optional<ScriptedReply> refuse(const RecordedRequest& request, bool delivery);
  // The user a request acts for: the session's user, else the body's "user_id".
  std::string user_of(const nlohmann::json& body) const;
  ScriptedReply sync(const RecordedRequest& request);
  ScriptedReply checkpoint(const nlohmann::json& body);
  ScriptedReply upload_address(std::string key);
  ScriptedReply complete(const RecordedRequest& request);
  ScriptedReply telemetry(const nlohmann::json& body);
  ScriptedReply logs(const nlohmann::json& body);
  ScriptedReply workspace(const RecordedRequest& request);

  Storage storage_;
  mutable std::mutex mutex_;
  std::vector<WorkspaceAccount> accounts_;
  Delivered delivered_;
  std::string current_access_;
  std::string current_user_;
  int uploads_ = 0;
  int messages_ = 0;
  int failing_status_ = 0;
  std::size_t withheld_log_ids_ = 0;
  enum class Hold { none, armed, holding, released } hold_ = Hold::none;
  RowIds held_rows_;
  // The rows received since the last capture batch was answered.
  RowIds pass_rows_;
  std::condition_variable held_changed_;
  // Completions whose bytes matched, with their sizes; and those that did not.
  std::map<std::string, std::uint64_t> verified_objects_;
  FakeWorkday workday_;
  WorkspaceScheduleBook schedules_;
};

}  // namespace framewell::test_support
