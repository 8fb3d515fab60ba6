/*
 * Checks which scope a log record would get, and how scopes travel between threads and through
 * JSON. The fixture starts each of its tests without a logger and with an empty slot, and
 * `start_up` installs a logger where a test needs the shared default. Tests with threads use
 * joins, a promise or futures to fix the order of events, so their outcome does not hang on
 * timing. The JSON tests need neither logger nor slot and compare exact text or whole scopes.
 */
#include "cloud_logs/scope.h"

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_logs/cloud_logs.h"
#include "cloud_logs/delivery/upload_target.h"
#include "support/logger_cell.h"

namespace framewell::cloud_logs {
namespace {

Scope scope_named(std::string name) {
  return Scope{"user-" + name, "https://" + name + ".example", "session-" + name,
               "operation-" + name};
}

std::shared_ptr<CloudLogs> make_logs() {
  return std::make_shared<CloudLogs>("/tmp/cloud-logs.failures", "run-id",
                                     std::make_shared<QueueChannel>(QUEUE_COMMAND_CAPACITY),
                                     std::make_shared<std::atomic<std::uint64_t>>(0));
}

// Each test starts before start-up: no logger and no per-thread scope.
class LogScope : public ::testing::Test {
 protected:
  void SetUp() override {
    support::empty_logger_cell();
    // Clears only the slot of the thread that runs the tests; pool threads have slots of their
    // own.
    SCOPE.reset();
  }
  void TearDown() override { support::empty_logger_cell(); }

  // The local pointer ends with this call. The reference stays usable because the installed logger
  // is held by the cell until `TearDown` empties it.
  CloudLogs& start_up() {
    auto logs = make_logs();
    EXPECT_TRUE(install_logger(logs));
    return *logs;
  }
};

TEST_F(LogScope, BeforeStartUpTheScopeIsEmptyOutsideAndTheGivenOneInside) {
  EXPECT_EQ(current_scope(), Scope{});
  EXPECT_EQ(current_scope().endpoint, "");
  scoped(scope_named("a"), [] { EXPECT_EQ(current_scope(), scope_named("a")); });
  // With no logger to fall back on, an equal empty scope here means that the slot was cleared when
  // `scoped` returned.
  EXPECT_EQ(current_scope(), Scope{});
}

TEST_F(LogScope, AfterStartUpTheDefaultScopeAppliesOutsideAnyScope) {
  auto& logs = start_up();
  set_user("user-1");
  EXPECT_EQ(current_scope().user_id, "user-1");
  // Read without the mutex, which is fine while no other thread in the test writes the default
  // scope.
  EXPECT_EQ(logs.default_scope.value.user_id, "user-1");
  // The per-thread slot wins over the default scope.
  scoped(scope_named("a"), [] { EXPECT_EQ(current_scope(), scope_named("a")); });
}

// Creation can refuse an address, so the error text is attached to the expectation before the
// client is taken out.
sync::recording_system_client::WorkspaceSync client_for(const std::string& url) {
  auto client = sync::recording_system_client::WorkspaceSync::create(url, "api-key-value");
  EXPECT_TRUE(client.has_value()) << client.error();
  return *client;
}

// The three writers are called while the cell is empty. Nothing is kept back for later, so the
// logger installed afterwards starts with an empty scope, no secrets and no upload target.
TEST_F(LogScope, WritesBeforeStartUpLeaveNoTrace) {
  set_user("early-user");
  remember_secret("early-secret-value");
  configure(client_for("https://early.example"), sync::auth::SyncAuthState());
  auto& logs = start_up();
  EXPECT_EQ(current_scope(), Scope{});
  EXPECT_TRUE(logs.secrets.value.empty());
  EXPECT_FALSE(logs.upload_target.value != nullptr);
}

TEST_F(LogScope, TheLastConfigureNamesTheEndpointAndTheUploadTarget) {
  auto& logs = start_up();
  sync::auth::SyncAuthState first_auth;
  sync::auth::SyncAuthState second_auth;
  configure(client_for("https://first.example"), first_auth);
  configure(client_for("https://second.example//"), second_auth);

  EXPECT_EQ(current_scope().endpoint, "https://second.example");
  ASSERT_TRUE(logs.upload_target.value != nullptr);
  EXPECT_EQ(logs.upload_target.value->client.workspace_url(), "https://second.example");
  // The target shares the token cell it was given, not a copy of its content.
  second_auth.set("access-token-value", "user-2");
  ASSERT_TRUE(logs.upload_target.value->auth.get().has_value());
  EXPECT_EQ(logs.upload_target.value->auth.get()->user_id, "user-2");
  // The first cell stays empty although the second was filled, so the two sign-in states are
  // independent of each other.
  EXPECT_FALSE(first_auth.get().has_value());
}

TEST_F(LogScope, ClearingTheUserKeepsEarlierCopies) {
  start_up();
  set_user("user-1");
  // `current_scope` returns a value, not a reference, so a record that already holds its scope is
  // not changed by a later sign-out.
  Scope copied = current_scope();
  set_user(std::nullopt);
  EXPECT_EQ(current_scope().user_id, std::nullopt);
  EXPECT_EQ(copied.user_id, "user-1");
}

TEST_F(LogScope, RemembersSecretsOfEightBytesOrMoreOnceEach) {
  auto& logs = start_up();
  remember_secret("1234567");       // 7 bytes: too short
  remember_secret("12345678");      // 8 bytes
  remember_secret("12345678");      // the same bytes again
  remember_secret("Secret-Token");  // differs from the next only in letter case
  remember_secret("secret-token");
  // The exact list also fixes the order of insertion, which is the order in which masking applies
  // the secrets.
  EXPECT_EQ(logs.secrets.value,
            (std::vector<std::string>{"12345678", "Secret-Token", "secret-token"}));
}

TEST_F(LogScope, NestedScopesRestoreTheOuterOne) {
  scoped(scope_named("outer"), [] {
    scoped(scope_named("inner"), [] { EXPECT_EQ(current_scope(), scope_named("inner")); });
    // Fails if the inner guard merely emptied the slot instead of putting the outer scope back.
    EXPECT_EQ(current_scope(), scope_named("outer"));
  });
  // Tests the slot itself, because an empty scope left in it would look right here, where no
  // logger exists, yet would hide the default scope once there is one.
  EXPECT_FALSE(SCOPE.has_value());
}

TEST_F(LogScope, AThrowInsideAScopeRestoresTheSlot) {
  scoped(scope_named("outer"), [] {
    EXPECT_THROW(scoped(scope_named("inner"), []() -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // The inner guard was destroyed while the exception unwound, so the outer scope is in force
    // again before its own callable goes on.
    EXPECT_EQ(current_scope(), scope_named("outer"));
  });
  EXPECT_FALSE(SCOPE.has_value());
}

TEST_F(LogScope, ScopedPassesTheResultThrough) {
  EXPECT_EQ(scoped(scope_named("a"), [] { return current_scope().endpoint; }), "https://a.example");
}

TEST_F(LogScope, APlainThreadDoesNotInheritTheScope) {
  start_up();
  set_user("default-user");
  scoped(scope_named("a"), [] {
    std::optional<Scope> seen;
    // The new thread has an empty slot and therefore falls back to the default scope. That is why
    // the user is "default-user" and the operation is absent, and not "user-a" and "operation-a".
    // Joining at once makes it safe to read `seen` afterwards.
    std::thread([&] { seen = current_scope(); }).join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->user_id, "default-user");
    EXPECT_EQ(seen->operation_id, std::nullopt);
  });
}

TEST_F(LogScope, BindScopeCarriesTheScopeToAnotherThread) {
  // The wrapper passes its own argument on: the address has 17 characters and the job adds 1, so
  // 18 is expected.
  auto job =
      bind_scope(scope_named("a"), [](int add) { return current_scope().endpoint.size() + add; });
  std::size_t length = 0;
  std::thread([&] { length = job(1); }).join();
  EXPECT_EQ(length, std::string("https://a.example").size() + 1);
}

// The scope is taken when spawn_blocking is called, not when the job starts.
TEST_F(LogScope, SpawnBlockingRunsInTheCallersScopeAfterTheCallerLeftIt) {
  // Holds the job back until the caller has left its scope. Without it the job could finish while
  // "a" was still in the caller's slot, and the test would not tell the two moments apart.
  std::promise<void> caller_left;
  auto started = caller_left.get_future().share();
  auto future = scoped(scope_named("a"), [&] {
    return spawn_blocking([started] {
      started.wait();
      return current_scope();
    });
  });
  // Proves that the caller is outside the scope before the job is let go; the job must still see
  // "a".
  EXPECT_EQ(current_scope(), Scope{});
  caller_left.set_value();
  EXPECT_EQ(future.get(), scope_named("a"));
}

TEST_F(LogScope, SpawnBlockingHandsAFailureToTheFuture) {
  auto future = scoped(scope_named("a"), [] {
    return spawn_blocking([]() -> int { throw std::runtime_error("read failed"); });
  });
  EXPECT_THROW(future.get(), std::runtime_error);
  // Whichever pool thread ran the failing job has its slot back: plain jobs see none.
  std::vector<std::future<bool>> plain_jobs;
  // These go straight to the pool, not through `spawn_blocking`, so no guard sets a slot for them.
  // A true result could only come from a scope left behind on a pool thread.
  for (int i = 0; i < 64; ++i)
    plain_jobs.push_back(base::blocking_pool().submit([] { return SCOPE.has_value(); }));
  for (auto& job : plain_jobs) EXPECT_FALSE(job.get());
}

TEST_F(LogScope, InstallingASecondLoggerFails) {
  start_up();
  auto* first = LOGGER.get();
  // The refused logger must leave the first one in place, both as a plain pointer and as a shared
  // one.
  EXPECT_FALSE(install_logger(make_logs()));
  EXPECT_EQ(LOGGER.get(), first);
  EXPECT_EQ(LOGGER.shared().get(), first);
}

TEST(ScopeJson, WritesTheFourKeysInOrderWithNullForAbsentValues) {
  EXPECT_EQ(to_json_text(scope_named("a")),
            R"({"user_id":"user-a","endpoint":"https://a.example",)"
            R"("recording_session_id":"session-a","operation_id":"operation-a"})");
  EXPECT_EQ(to_json_text(Scope{}),
            R"({"user_id":null,"endpoint":"","recording_session_id":null,"operation_id":null})");
}

TEST(ScopeJson, ReadsBackWhatItWrites) {
  // The third scope mixes absent and present values. The empty one shows that an endpoint of ""
  // counts as present when read back.
  for (const Scope& scope :
       {scope_named("a"), Scope{}, Scope{std::nullopt, "e", "s", std::nullopt}}) {
    auto read = parse_scope(to_json_text(scope));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, scope);
  }
}

struct ReadCase {
  const char* name;
  const char* json;
  std::optional<Scope> expected;  // nullopt: the document is refused
};

// A repeated key is refused even when both values are equal or when it sits under an ignored key,
// because the strict parser rejects the whole document before any field is read.
const ReadCase kReadCases[] = {
    {"keys in another order",
     R"({"operation_id":"o","endpoint":"e","user_id":"u","recording_session_id":"s"})",
     Scope{"u", "e", "s", "o"}},
    {"only the endpoint", R"({"endpoint":"e"})",
     Scope{std::nullopt, "e", std::nullopt, std::nullopt}},
    {"nulls mean absent", R"({"endpoint":"e","user_id":null,"operation_id":null})",
     Scope{std::nullopt, "e", std::nullopt, std::nullopt}},
    {"other keys are ignored", R"({"endpoint":"e","extra":{"x":[1,2]},"level":3})",
     Scope{std::nullopt, "e", std::nullopt, std::nullopt}},
    {"missing endpoint", R"({"user_id":"u"})", std::nullopt},
    {"null endpoint", R"({"endpoint":null})", std::nullopt},
    {"endpoint of another type", R"({"endpoint":5})", std::nullopt},
    {"user id of another type", R"({"endpoint":"e","user_id":7})", std::nullopt},
    {"operation id as an object", R"({"endpoint":"e","operation_id":{}})", std::nullopt},
    {"endpoint given twice", R"({"endpoint":"e","endpoint":"f"})", std::nullopt},
    {"optional key given twice", R"({"endpoint":"e","user_id":"u","user_id":"u"})", std::nullopt},
    {"duplicate inside an ignored key", R"({"endpoint":"e","extra":{"a":1,"a":2}})", std::nullopt},
    {"not an object", R"(["e"])", std::nullopt},
};

TEST(ScopeJson, ReadingRules) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    auto read = parse_scope(c.json);
    if (c.expected) {
      // A failed assertion leaves the test function, so later rows do not run; the trace names the
      // row that stopped it. It also protects the dereference below.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.expected);
    } else {
      EXPECT_FALSE(read);
    }
  }
}

}  // namespace
}  // namespace framewell::cloud_logs
