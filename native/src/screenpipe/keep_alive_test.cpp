// The HD capture keep-alive against an engine whose answers the test lines up one by one.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "screenpipe/manager.h"
#include "support/captured_logs.h"
#include "support/recording_event_sink.h"
#include "support/scripted_local_api.h"

namespace framewell::screenpipe {
namespace {

using std::chrono::milliseconds;

using Answer = support::ScriptedAnswer;

// Doubled braces are fmt's way to write a literal brace. An empty `remaining` is written as null,
// not left out; state(true, 600) gives "active":true and "remainingSecs":600.
std::string state(bool active, std::optional<int> remaining) {
  return fmt::format(
      R"({{"active":{},"intervalMs":1000,"remainingSecs":{},"defaultMode":"timer"}})", active,
      remaining ? std::to_string(*remaining) : "null");
}

class KeepAlive : public ::testing::Test {
 protected:
  KeepAlive() {
    SupervisorServices services;
    // Has to be set before with_runtime, because the manager copies the configuration when it is
    // constructed.
    services.config.port = engine_.port();
    manager_ = Manager::with_runtime({}, false, std::move(services));
    // A new manager is Stopped. The policy sends requests while Running, so without this line the
    // cases would get no outcome.
    manager_->set_status(app_, Status::running());
  }
  HdKeepAliveOutcome run() {
    // Three is the attempt limit that appears in the expected texts, as in "attempt 1/3".
    return manager_->ensure_hd_capture_active_with_policy(milliseconds(1), 3);
  }

  // Members are destroyed in reverse order, so manager_ is released while the engine and the sink
  // still exist. app_ is built from sink_, so sink_ must stay declared ahead of it.
  support::ScriptedLocalApi engine_;
  std::shared_ptr<support::RecordingEventSink> sink_ =
      std::make_shared<support::RecordingEventSink>();
  AppHandle app_{sink_};
  std::shared_ptr<Manager> manager_;
};

// The body's keys are in sorted order because a generic JSON value writes them that way.
const std::string kStartBody =
    R"(POST /capture/hd/start {"allowSoftwareEncoder":false,"boundTo":"timer","durationSecs":7200})";
const std::string kExtendBody = R"(POST /capture/hd/extend {"additionalSecs":7200})";
// The trailing space is what line() leaves for a request without a body.
const std::string kRead = "GET /capture/hd ";

TEST_F(KeepAlive, Policy) {
  struct Case {
    const char* name;
    bool started_before;
    std::vector<Answer> answers;
    std::vector<std::string> requests;
    std::string failure;  // empty: HD capture ends active
  };
  // An inactive reading leads to a start if capture was not on before, and to a failure if it was.
  // At 600 s left the timer is extended, giving 600 + 7200 = 7800; at 601 s nothing is sent. A 503
  // to the start leaves open whether the engine acted on it, so the state is read again first, and
  // a second start goes out only if that reading is inactive.
  const Case cases[] = {
      {"inactive: started",
       false,
       {{200, state(false, {})}, {200, state(true, 7200)}},
       {kRead, kStartBody},
       ""},
      {"600 s left: extended",
       true,
       {{200, state(true, 600)}, {200, state(true, 7800)}},
       {kRead, kExtendBody},
       ""},
      {"601 s left: nothing", true, {{200, state(true, 601)}}, {kRead}, ""},
      {"no remaining figure: nothing", true, {{200, state(true, {})}}, {kRead}, ""},
      {"start did not take",
       false,
       {{200, state(false, {})}, {200, state(false, {})}},
       {kRead, kStartBody},
       "HD capture did not become active after start"},
      {"went off after it was on",
       true,
       {{200, state(false, {})}},
       {kRead},
       "HD capture became inactive after recording had already started"},
      {"uncertain start, then active: not sent twice",
       false,
       {{200, state(false, {})}, {503, "busy"}, {200, state(true, 7190)}},
       {kRead, kStartBody, kRead},
       ""},
      {"uncertain start, then inactive: sent again",
       false,
       {{200, state(false, {})}, {503, "busy"}, {200, state(false, {})}, {200, state(true, 7200)}},
       {kRead, kStartBody, kRead, kStartBody},
       ""},
      {"three failures",
       true,
       {{500, "a"}, {500, "b"}, {500, "c"}},
       {kRead, kRead, kRead},
       "HD capture control remained uncertain after 3 attempts while reading HD capture state: "
       "Screenpipe API GET /capture/hd failed with 500 Internal Server Error: c"},
      {"extend went off",
       true,
       {{200, state(true, 10)}, {200, state(false, {})}},
       {kRead, kExtendBody},
       "HD capture became inactive after extend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one manager, and a successful run leaves this flag true, so it is set anew
    // each time.
    manager_->hd_capture_started.store(c.started_before);
    engine_.line_up(c.answers);
    auto outcome = run();
    // The outcome is empty when the policy did not run, and it is dereferenced below.
    ASSERT_TRUE(outcome);
    std::vector<std::string> requests;
    // Holds the requests since the last line_up, so a start sent twice would show up as an extra
    // entry.
    for (const auto& request : engine_.seen()) requests.push_back(request.line());
    EXPECT_EQ(requests, c.requests);
    if (c.failure.empty()) {
      // The streamed text is evaluated only when the assertion fails, so std::get does not throw
      // on a successful outcome.
      ASSERT_TRUE(std::holds_alternative<HdState>(*outcome))
          << std::get<HdControlFailure>(*outcome).text();
      EXPECT_TRUE(manager_->hd_capture_started.load());
    } else {
      ASSERT_TRUE(std::holds_alternative<HdControlFailure>(*outcome));
      EXPECT_EQ(std::get<HdControlFailure>(*outcome).text(), c.failure);
    }
  }
}

TEST_F(KeepAlive, UncertainOutcomesAreLoggedAndNothingIsAskedUnlessRunning) {
  support::CapturedLogs logs;
  // The first read fails and the second finds 7000 s left, well above the 600 s limit, so no
  // extend follows and two answers are enough.
  engine_.line_up({{503, "busy"}, {200, state(true, 7000)}});
  manager_->hd_capture_started.store(true);
  ASSERT_TRUE(run());
  EXPECT_NE(logs.all_text().find("HD capture control is uncertain while reading HD capture state "
                                 "(attempt 1/3): Screenpipe API GET /capture/hd failed with 503 "
                                 "Service Unavailable: busy"),
            std::string::npos);

  manager_->set_status(app_, Status::starting());
  // With no answers lined up and the status at Starting, the run must give no outcome and send no
  // request.
  engine_.line_up({});
  EXPECT_FALSE(run());
  EXPECT_TRUE(engine_.seen().empty());
}

}  // namespace
}  // namespace framewell::screenpipe
