/*
 * Exercises the update check against a fake server that serves a manifest, records a request
 * header and can withhold its answer. Each check gets a configuration pointing at that server and
 * a resource table, so the tests can see both the JSON reply and whether a pending record was
 * made. The comparison rule for repairs is also tested directly.
 */
#include "commands/updates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/fake_update_server.h"

namespace framewell::commands::updater {
namespace {

using platform::components::ResourceTable;
using platform::components::updater::Config;
using platform::components::updater::PendingUpdate;
using test_support::FakeUpdateServer;

// The running version defaults to 11.4.0, the baseline for the cases below. The target must match
// the platform key that manifest() writes, or the manifest would have no entry for this
// configuration.
Config config_for(const FakeUpdateServer& server, std::string current = "11.4.0") {
  Config config;
  config.endpoint = server.manifest_url();
  config.pubkey = test_support::make_signing_key().pubkey;
  config.current_version = std::move(current);
  config.target = "linux-x86_64";
  config.app_dir = "/nonexistent";
  return config;
}

// Holds just a version and one platform entry; tests add "notes" and "pub_date" when they need
// them.
json::Json manifest(const FakeUpdateServer& server, std::string version) {
  return {
      {"version", std::move(version)},
      {"platforms", {{"linux-x86_64", {{"url", server.artifact_url()}, {"signature", "c2ln"}}}}}};
}

TEST(CheckAppUpdate, OffersByVersionUnderBothRules) {
  struct Case {
    std::string offered;
    bool reinstall;
    bool offered_back;
  };
  // The fields are offered version, reinstall, and whether an update is expected. 11.4.0 counts
  // only for a reinstall, while 11.4.0-beta.1 precedes the release 11.4.0 and is refused under
  // both rules. 11.10.0 is newer because 10 and 4 compare as numbers; as text it would sort lower.
  const Case cases[] = {
      {"11.4.0", false, false},        {"11.4.0", true, true},       {"11.4.1", false, true},
      {"11.4.1", true, true},          {"11.3.9", true, false},      {"11.4.0-beta.1", true, false},
      {"11.4.0-beta.1", false, false}, {"12.0.0-rc.1", false, true}, {"11.10.0", false, true},
  };
  FakeUpdateServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered + (c.reinstall ? " reinstall" : ""));
    server.set_manifest(manifest(server, c.offered));
    // A new table for each case means a record found in it can only come from this check.
    ResourceTable table;
    auto reply = check_app_update(config_for(server), c.reinstall, table);
    ASSERT_TRUE(reply) << reply.error();
    // No offer is a successful reply of null, not a failure, so success is asserted first.
    EXPECT_EQ(!reply->is_null(), c.offered_back);
    if (c.offered_back) {
      EXPECT_EQ((*reply)["version"], c.offered);
      EXPECT_EQ((*reply)["currentVersion"], "11.4.0");
      EXPECT_TRUE(table.contains((*reply)["rid"].get<std::uint32_t>()));
    }
  }
}

TEST(CheckAppUpdate, ReplyHasSortedKeysUtcDateNotesAndTheRawManifest) {
  FakeUpdateServer server;
  auto offered = manifest(server, "11.5.0");
  offered["notes"] = "Faster sync";
  // 10:30 at +02:00 is 08:30 UTC; the expected reply has that hour and keeps the .250 fraction.
  offered["pub_date"] = "2026-03-01T10:30:00.250+02:00";
  server.set_manifest(offered);
  ResourceTable table;
  auto reply = check_app_update(config_for(server), false, table);
  ASSERT_TRUE(reply) << reply.error();
  // The record number is read from the reply and reused in the expected value, so the test doesn't
  // depend on how the table numbers records.
  auto rid = (*reply)["rid"].get<std::uint32_t>();
  EXPECT_EQ(reply->dump(), json::Json({{"body", "Faster sync"},
                                       {"currentVersion", "11.4.0"},
                                       {"date", "2026-03-01T08:30:00.250+00:00"},
                                       {"rawJson", offered},
                                       {"rid", rid},
                                       {"version", "11.5.0"}})
                               .dump());
  // Both sides above are serialized the same way, so that comparison alone would not show the key
  // order; this one does.
  EXPECT_LT(reply->dump().find("\"body\""), reply->dump().find("\"version\""));
  EXPECT_EQ(server.last_cache_control(), "no-cache");

  // Two checks finding the same release give two records.
  auto again = check_app_update(config_for(server), false, table);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["rid"], (*reply)["rid"]);
}

TEST(CheckAppUpdate, MissingDateAndNotesAreNull) {
  FakeUpdateServer server;
  auto offered = manifest(server, "11.5.0");
  // An unreadable date becomes null instead of failing the check. The notes are left out
  // altogether and give null as well.
  offered["pub_date"] = "not a time";
  server.set_manifest(offered);
  ResourceTable table;
  auto reply = check_app_update(config_for(server), false, table);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE((*reply)["date"].is_null());
  EXPECT_TRUE((*reply)["body"].is_null());
}

TEST(CheckAppUpdate, FailuresAddNoRecord) {
  FakeUpdateServer server;
  ResourceTable table;
  server.set_manifest({{"version", "not-a-version"}});
  auto bad = check_app_update(config_for(server), false, table);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("Invalid version"), std::string::npos);

  auto config = config_for(server);
  // Plain http to a host that isn't local must be refused with a text naming https.
  config.endpoint = "http://updates.example.com/download/latest.json";
  auto plain_http = check_app_update(config, false, table);
  ASSERT_FALSE(plain_http);
  EXPECT_NE(plain_http.error().find("https"), std::string::npos);
  EXPECT_FALSE(table.contains(1));
}

TEST(CheckAppUpdate, ShutdownStopsACheckThatGetsNoAnswer) {
  FakeUpdateServer server;
  server.set_hold_manifest(true);
  ResourceTable table;
  std::stop_source shutdown;
  // The task uses the server, table and stop source by reference. They are declared before the
  // future, so they outlive it, and its destructor waits for the task if an assertion leaves the
  // test early.
  auto check = std::async(std::launch::async, [&] {
    return check_app_update(config_for(server), false, table, shutdown.get_token());
  });
  // Stopped while the check waits for its answer.
  ASSERT_TRUE(server.wait_for_held_manifest(std::chrono::seconds(30)));
  shutdown.request_stop();
  // 1.5 seconds is far below the check's 30-second timeout, so finishing in time shows that the
  // stop request ended it.
  ASSERT_EQ(check.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
  auto result = check.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("cancelled"), std::string::npos) << result.error();
}

// The first argument is the running version. alpha.10 is newer than alpha.2 because numeric parts
// compare as numbers, a release outranks its own rc.1, and text that is no version never counts.
TEST(VersionComparator, SameOrNewerCounts) {
  EXPECT_TRUE(version_comparator("1.2.3", "1.2.3"));
  EXPECT_TRUE(version_comparator("1.2.3", "1.2.4"));
  EXPECT_TRUE(version_comparator("1.2.3-alpha.2", "1.2.3-alpha.10"));
  EXPECT_FALSE(version_comparator("1.2.3", "1.2.3-rc.1"));
  EXPECT_FALSE(version_comparator("1.2.3-beta", "1.2.3-alpha"));
  EXPECT_FALSE(version_comparator("1.2.3", "garbage"));
}

}  // namespace
}  // namespace framewell::commands::updater
