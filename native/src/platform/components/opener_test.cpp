#include "platform/components/opener.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime_settings.h"
#include "base/files/fs.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace framewell::platform::components::opener {
namespace {

using namespace std::chrono_literals;

TEST(OpenerScope, OpensMailPhoneAndWebAddressesOnly) {
  const ComponentScope& scope = *CommandPermissionTable::get().component_scope("opener");
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"mailto:help@example.com", true},
      {"tel:+4930123456", true},
      {"http://127.0.0.1:3001/login?destination=a%2Fb", true},
      {"https://app.example.com/team/42", true},
      {"file:///etc/passwd", false},
      {"HTTPS://example.com", false},
      {"javascript:alert(1)", false},
      {"velto-recorder://callback?state=x", false},
      {"ftp://example.com", false},
      {" https://example.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_in_scope(c.url, scope), c.allowed);
  }
  EXPECT_FALSE(url_in_scope(std::string_view("https://a\0b", 11), scope));
  ComponentScope denying = scope;
  denying.denied.push_back({{"url", "https://blocked.example.com/*"}});
  EXPECT_FALSE(url_in_scope("https://blocked.example.com/x", denying));
  EXPECT_TRUE(url_in_scope("https://example.com/x", denying));
}

class OpenerTest : public support::TempHomeTest {
 protected:
  OpenerTest() {
    // A stand-in opener on PATH that writes down its arguments, one per line.
    bin_ = home() / "bin";
    std::filesystem::create_directories(bin_);
    const auto script = bin_ / "xdg-open";
    EXPECT_TRUE(fs::write_owner_only(script,
                                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                                     "done > \"$HOME/opened.tmp\"\n"
                                     "mv \"$HOME/opened.tmp\" \"$HOME/opened\"\n"));
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path == nullptr ? "" : path;
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  ~OpenerTest() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Runs the main loop (which collects the finished opener) until the record appears.
  std::optional<std::string> opened() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (std::filesystem::exists(home() / "opened"))
        return fs::read_file(home() / "opened").value();
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Writes an executable stand-in opener into the test's own folder.
  std::filesystem::path write_opener(const std::string& name, const std::string& body) {
    const auto script = bin_ / name;
    EXPECT_TRUE(fs::write_owner_only(script, "#!/bin/sh\n" + body));
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
  }

  // Runs the main loop until `done` holds, or gives up after a generous while.
  static bool run_until(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !done() && std::chrono::steady_clock::now() < deadline;) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // open_url answers through a reply from the main loop; this waits for it.
  static std::optional<Result<json::Json>> call_and_wait(const json::Json& arguments) {
    std::optional<Result<json::Json>> outcome;
    call("open_url", arguments, [&outcome](Result<json::Json> done) { outcome = std::move(done); });
    run_until([&] { return outcome.has_value(); });
    return outcome;
  }

  // Looks without reaping, so the only way for a child to go is the main loop's collection.
  static bool no_child_left() {
    siginfo_t info{};
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
  }

  std::filesystem::path bin_;
  std::string old_path_;
};

TEST_F(OpenerTest, HandsTheAddressToTheOpenerAsOneArgumentWithoutAShell) {
  const std::string url = "https://example.com/a?b=1&c=$(touch pwned);`id` 'q'";
  ASSERT_EQ(call_and_wait({{"url", url}}), Result<json::Json>(json::Json()));
  EXPECT_EQ(opened(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(home() / "pwned"));
  // The main loop collects the child: no zombie is left behind. The opener may still be
  // ending after it wrote its record, so wait for it; and look without reaping, so the only
  // way for the child to go is the main loop's collection.
  EXPECT_TRUE(run_until(no_child_left));
}

TEST_F(OpenerTest, RefusesAddressesOutsideTheScopeAndStartsNothing) {
  auto refused = call_and_wait({{"url", "file:///etc/passwd"}});
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), "Not allowed to open url file:///etc/passwd");
  // A started opener stays this process's child until the main loop collects it, and no
  // main loop has run since the call: so no child now means none was started.
  EXPECT_TRUE(no_child_left());
  EXPECT_EQ(call_and_wait(json::Json::object())->error(),
            "command open_url missing required key url");
}

TEST_F(OpenerTest, AMissingOpenerIsAFailure) {
  std::optional<Result<void>> spawned;
  open_url("velto-no-such-opener", "https://example.com", OPENER_EXIT_BOUND,
           [&spawned](Result<void> done) { spawned = std::move(done); });
  ASSERT_TRUE(spawned.has_value());  // answered at once, before any main loop runs
  ASSERT_FALSE(*spawned);
  EXPECT_EQ(spawned->error(), "Failed to open url: No such file or directory");
}

TEST_F(OpenerTest, ItsExitWithinTheBoundDecidesTheAnswer) {
  // The exit-code cases get a bound far beyond any start-up delay, so their answer is the
  // exit; the lingering one a short bound, and it stays until the test lets it go, so its
  // answer can only come from the bound.
  const auto release = home() / "release";
  const auto finished = home() / "finished";
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds bound;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"fails", "exit 3\n", 60s,
       "No browser could be opened for https://example.com/login: " + (bin_ / "fails").string() +
           " exited with status 3"},
      {"succeeds", "exit 0\n", 60s, std::nullopt},
      {"lingers",
       "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\ntouch '" +
           finished.string() + "'\nexit 0\n",
       100ms, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = write_opener(c.name, c.body);
    std::optional<Result<void>> outcome;
    open_url(program.string(), "https://example.com/login", c.bound,
             [&outcome](Result<void> done) { outcome = std::move(done); });
    ASSERT_TRUE(run_until([&] { return outcome.has_value(); }));
    if (c.error) {
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error(), *c.error);
    } else {
      EXPECT_TRUE(*outcome) << outcome->error();
    }
    // Answered while the lingering opener still ran; it is collected once it ends.
    EXPECT_FALSE(std::filesystem::exists(finished));
    ASSERT_TRUE(fs::write_owner_only(release, ""));
    EXPECT_TRUE(run_until(no_child_left));
    std::filesystem::remove(release);
  }
  EXPECT_TRUE(std::filesystem::exists(finished));
}

TEST_F(OpenerTest, TheOpenerSeesTheEnvironmentWithoutTheAgentsSecrets) {
  std::list<support::ScopedEnv> variables;
  for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
           {app::RECORDING_SYSTEM_API_KEY_VARIABLE, "agent-api-key-secret-value"},
           {"VELTO_UPDATER_PUBKEY", "updater-key-secret-value"},
           {"VITE_SENTRY_DSN", "https://public-secret-value@sentry.example/1"},
           {"RUVUZEPIPE_API_KEY", "engine-key-secret-value"},
           {"SOME_SERVICE_TOKEN", "service-token-secret-value"},
           {"DB_PASSWORD", "db-password-secret-value"},
           {"DISPLAY", ":77"},
           {"XAUTHORITY", "/run/user/1/xauth"},
           {"VELTO_OPENER_TEST_PLAIN", "plain-value"}}) {
    variables.emplace_back(name, value);
  }
  // The stand-in writes down the environment it was given, one variable a line.
  write_opener("xdg-open", "env > \"$HOME/env.tmp\"\nmv \"$HOME/env.tmp\" \"$HOME/env\"\n");
  ASSERT_EQ(call_and_wait({{"url", "https://example.com/login"}}),
            Result<json::Json>(json::Json()));
  ASSERT_TRUE(run_until([&] { return std::filesystem::exists(home() / "env"); }));
  const std::string seen = fs::read_file(home() / "env").value();
  for (const char* withheld :
       {"VELTO_RECORDING_SYSTEM_API_KEY=", "VELTO_UPDATER_PUBKEY=", "VITE_SENTRY_DSN=",
        "RUVUZEPIPE_API_KEY=", "SOME_SERVICE_TOKEN=", "DB_PASSWORD=", "secret-value"}) {
    EXPECT_EQ(seen.find(withheld), std::string::npos) << withheld << " in:\n" << seen;
  }
  for (const char* kept : {"\nDISPLAY=:77\n", "\nXAUTHORITY=/run/user/1/xauth\n",
                           "\nVELTO_OPENER_TEST_PLAIN=plain-value\n", "\nHOME="}) {
    EXPECT_NE(("\n" + seen).find(kept), std::string::npos) << kept << " not in:\n" << seen;
  }
  EXPECT_TRUE(run_until(no_child_left));
}

TEST_F(OpenerTest, AnExitAfterTheAnswerIsReportedOnlyWhenItFails) {
  // Each stand-in keeps running until the test lets it go, so the answer can only come from
  // the (short) bound, and its exit only afterwards.
  const auto release = home() / "release";
  struct Case {
    const char* name;
    const char* ending;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"fails", "exit 4", 4},
      {"killed", "kill -TERM $$", 128 + SIGTERM},
      {"succeeds", "exit 0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = write_opener(c.name, "while [ ! -e '" + release.string() +
                                                  "' ]; do sleep 0.05; done\n" + c.ending + "\n");
    std::optional<Result<void>> outcome;
    std::vector<std::string> late;
    open_url(
        program.string(), "https://example.com/login", 100ms,
        [&outcome](Result<void> done) { outcome = std::move(done); },
        [&late](std::string failure) { late.push_back(std::move(failure)); });
    ASSERT_TRUE(run_until([&] { return outcome.has_value(); }));
    EXPECT_TRUE(*outcome) << outcome->error();
    ASSERT_TRUE(fs::write_owner_only(release, ""));
    // Once the child is collected its watch has run: whatever it reports is in.
    ASSERT_TRUE(run_until(no_child_left));
    if (c.status) {
      EXPECT_EQ(late, std::vector<std::string>{"No browser could be opened for "
                                               "https://example.com/login: " +
                                               program.string() + " exited with status " +
                                               std::to_string(*c.status)});
    } else {
      EXPECT_TRUE(late.empty());
    }
    std::filesystem::remove(release);
  }
}

}  // namespace
}  // namespace framewell::platform::components::opener
