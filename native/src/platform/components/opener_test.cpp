#include "platform/components/opener.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "base/fs.h"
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
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(home() / "opened"));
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

}  // namespace
}  // namespace framewell::platform::components::opener
