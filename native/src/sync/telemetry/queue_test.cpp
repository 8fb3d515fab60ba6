#include "sync/telemetry/queue.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_home.h"

namespace framewell::sync::telemetry {
namespace {

constexpr const char* kUser = "user-1";
constexpr const char* kUrl = "https://workspace.example";

time::SystemTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  return time::SystemTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

SystemConfigSnapshotData machine(std::string machine_id, std::uint64_t cpus = 8) {
  SystemConfigSnapshotData snapshot;
  snapshot.machine_id = std::move(machine_id);
  snapshot.cpu_count = cpus;
  return snapshot;
}

class TelemetryQueueTest : public support::TempHomeTest {
 protected:
  std::filesystem::path file() const {
    return home() / ".screenpipe" / "velto-telemetry-queue.json";
  }
  void write_file(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
};

TEST_F(TelemetryQueueTest, AnUploadTakesTheOldest100EventsAndEverySnapshotFlattened) {
  TelemetryQueue queue;
  for (int i = 0; i < 150; ++i)
    queue.enqueue_event(kUser, kUrl, "machine-1", at(1000 + i), "sync_action", {{"n", i}});
  for (std::uint64_t cpus = 1; cpus <= 3; ++cpus)
    EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, kUrl, machine("machine-1", cpus),
                                                       at(900), std::nullopt));
  // Never chosen: another user, another address, no machine id, a pending fingerprint.
  queue.enqueue_event("user-2", kUrl, "machine-1", at(1), "x", {});
  queue.enqueue_event(kUser, "https://other.example", "machine-1", at(1), "x", {});
  queue.enqueue_event(kUser, kUrl, "  ", at(1), "x", {});
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine(""), at(1), "fp-1");

  const TelemetryUploadPayload payload = queue.build_upload_payload(kUser, " " + std::string(kUrl));
  ASSERT_EQ(payload.events.size(), 100U);
  EXPECT_EQ(payload.events.front().payload["n"], 0);
  EXPECT_EQ(payload.events.back().payload["n"], 99);
  ASSERT_EQ(payload.system_config_snapshots.size(), 3U);

  const auto body = json::Json::parse(upload_body(payload));
  const auto& snapshot = body["system_config_snapshots"][0];
  EXPECT_EQ(snapshot["cpu_count"], 1);
  EXPECT_EQ(snapshot["os_name"], "Unknown");
  EXPECT_FALSE(snapshot.contains("snapshot"));
  for (const char* hidden : {"workspace_url", "retry_count", "last_error"}) {
    EXPECT_FALSE(snapshot.contains(hidden)) << hidden;
    EXPECT_FALSE(body["events"][0].contains(hidden)) << hidden;
  }
  EXPECT_EQ(upload_body(payload).find(' '), std::string::npos);
  EXPECT_TRUE(queue.build_upload_payload(kUser, "  ").empty());
}

TEST_F(TelemetryQueueTest, APartialAcceptShrinksTheFileAndRejectionsCountUp) {
  TelemetryQueue queue;
  const std::string first = queue.enqueue_event(kUser, kUrl, "m", at(1), "a", 1);
  const std::string second = queue.enqueue_event(kUser, kUrl, "m", at(2), "b", 2);
  const std::string third = queue.enqueue_event(kUser, kUrl, "m", at(3), "c", 3);
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine("m"), at(4), std::nullopt);
  const std::string snapshot_id = queue.system_config_snapshots.at(0).client_id;
  queue.events.at(2).retry_count = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(queue.save().has_value());
  const auto size_before = std::filesystem::file_size(file());

  TelemetryUploadAck ack;
  ack.accepted = {first, snapshot_id};
  ack.rejected = {{first, "ignored: accepted wins"}, {second, "too old"}, {third, "again"}};
  queue.apply_upload_ack(ack);
  ASSERT_TRUE(queue.save().has_value());
  EXPECT_LT(std::filesystem::file_size(file()), size_before);

  const TelemetryQueue reloaded = TelemetryQueue::load();
  ASSERT_EQ(reloaded.events.size(), 2U);
  EXPECT_EQ(reloaded.events[0].client_id, second);
  EXPECT_EQ(reloaded.events[0].retry_count, 1U);
  EXPECT_EQ(reloaded.events[0].last_error, "too old");
  EXPECT_EQ(reloaded.events[1].retry_count, std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(reloaded.system_config_snapshots.empty());
  ASSERT_EQ(reloaded.last_uploaded_system_config_hashes.size(), 1U);
  EXPECT_EQ(reloaded.last_uploaded_system_config_hashes[0].machine_id, "m");

  // A failed upload counts against every item it carried.
  TelemetryQueue failing = reloaded;
  failing.mark_upload_error(failing.build_upload_payload(kUser, kUrl), "AUTH_EXPIRED: expired");
  EXPECT_EQ(failing.events[0].retry_count, 2U);
  EXPECT_EQ(failing.events[0].last_error, "AUTH_EXPIRED: expired");
}

TEST_F(TelemetryQueueTest, TheFileKeepsItsFormAndReadsBackWhole) {
  TelemetryQueue empty = TelemetryQueue::load();
  ASSERT_TRUE(empty.save().has_value());
  EXPECT_EQ(*fs::read_file(file()),
            "{\n  \"schema_version\": 1,\n  \"last_uploaded_system_config_hashes\": [],\n"
            "  \"system_config_snapshots\": [],\n  \"events\": []\n}");

  TelemetryQueue queue;
  queue.enqueue_event(kUser, kUrl, "m", at(5, 120'000'000), "sync_action", {{"k", "v"}});
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine(""), at(6), "fp-1");
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine("m"), at(7, 1), std::nullopt);
  ASSERT_TRUE(queue.save().has_value());
  const std::string text = *fs::read_file(file());
  EXPECT_NE(text.find("\"occurred_at\": \"1970-01-01T00:00:05.120+00:00\""), std::string::npos);
  EXPECT_NE(text.find("\"captured_at\": \"1970-01-01T00:00:07.000000001+00:00\""),
            std::string::npos);
  EXPECT_NE(text.find("\"pending_database_fingerprint\": \"fp-1\""), std::string::npos);
  EXPECT_NE(text.find("\"last_error\": null"), std::string::npos);
  const TelemetryQueue reloaded = TelemetryQueue::load();
  EXPECT_EQ(reloaded.events, queue.events);
  EXPECT_EQ(reloaded.system_config_snapshots, queue.system_config_snapshots);
  EXPECT_FALSE(reloaded.system_config_snapshots[1].pending_database_fingerprint.has_value());
}

TEST_F(TelemetryQueueTest, AFileThatCannotBeReadWholeGivesTheEmptyQueue) {
  const std::string event =
      R"({"client_id":"c","user_id":"u","machine_id":"m","occurred_at":"t","event_type":"e",)";
  struct Case {
    const char* name;
    std::string text;
    std::size_t events;
  };
  const Case cases[] = {
      {"empty file", "", 0},
      {"empty object", "{}", 0},
      {"address missing: empty address", "{\"events\":[" + event + "\"payload\":1}]}", 1},
      {"unknown keys ignored", "{\"extra\":1,\"events\":[" + event + "\"payload\":1,\"x\":2}]}", 1},
      {"event without payload", "{\"events\":[" + event + "\"retry_count\":0}]}", 0},
      {"events null", R"({"events":null})", 0},
      {"negative retry count", "{\"events\":[" + event + "\"payload\":1,\"retry_count\":-1}]}", 0},
      {"fractional retry count", "{\"events\":[" + event + "\"payload\":1,\"retry_count\":1.5}]}",
       0},
      {"repeated key", "{\"events\":[" + event + "\"payload\":1,\"payload\":2}]}", 0},
      {"snapshot lacking a key",
       R"({"system_config_snapshots":[{"client_id":"c","user_id":"u","captured_at":"t",)"
       R"("config_hash":"h","snapshot":{"os_name":"x"}}],"events":[)" +
           event + "\"payload\":1}]}",
       0},
      {"trailing garbage", "{} x", 0},
  };
  std::size_t discarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.text);
    testing::internal::CaptureStderr();
    const TelemetryQueue queue = TelemetryQueue::load();
    const bool reported = !testing::internal::GetCapturedStderr().empty();
    EXPECT_EQ(queue.events.size(), c.events);
    EXPECT_EQ(queue.schema_version, 1U);
    if (c.events == 1) {
      EXPECT_EQ(queue.events[0].workspace_url, "");
    }
    // Every discarded file with content is kept aside, each under its own name.
    const bool damaged = c.events == 0 && !c.text.empty() && c.text != "{}";
    EXPECT_EQ(reported, damaged);
    if (damaged) ++discarded;
  }
  std::size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path()))
    kept += entry.path().extension() == ".corrupt" ? 1 : 0;
  EXPECT_EQ(kept, discarded);
}

TEST_F(TelemetryQueueTest, AnUnreadableFileIsSetAsideAndReportedNotOverwritten) {
  const std::string damaged = R"({"events":[{"client_id":"c","user_id":"u"})";
  write_file(damaged);
  testing::internal::CaptureStderr();
  TelemetryQueue queue = TelemetryQueue::load();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(queue.events.empty());
  EXPECT_NE(printed.find("[telemetry] Telemetry queue " + file().string() +
                         " could not be read and was kept as "),
            std::string::npos)
      << printed;

  // The next save writes a fresh queue; the damaged text is still there to be looked at.
  queue.enqueue_event(kUser, kUrl, "m", at(1), "x", {});
  ASSERT_TRUE(queue.save().has_value());
  std::vector<std::filesystem::path> kept;
  for (const auto& entry : std::filesystem::directory_iterator(file().parent_path())) {
    if (entry.path().extension() == ".corrupt") kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_TRUE(kept[0].filename().string().starts_with("velto-telemetry-queue."));
  EXPECT_EQ(*fs::read_file(kept[0]), damaged);
  EXPECT_EQ(TelemetryQueue::load().events.size(), 1U);

  // A missing or empty file has nothing to keep and says nothing.
  std::filesystem::remove(file());
  write_file("");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(TelemetryQueue::load().events.empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(TelemetryQueueTest, SavingReplacesTheFileInsteadOfRewritingItInPlace) {
  TelemetryQueue queue;
  ASSERT_TRUE(queue.save().has_value());
  const std::string before = *fs::read_file(file());
  // A second name for the old file: a rewrite in place would change what it shows, a
  // durable replacement (new file renamed over the old name) leaves it as it was.
  const std::filesystem::path other = file().parent_path() / "old-queue-link";
  std::filesystem::create_hard_link(file(), other);
  queue.enqueue_event(kUser, kUrl, "m", at(1), "x", {});
  ASSERT_TRUE(queue.save().has_value());
  EXPECT_EQ(*fs::read_file(other), before);
  EXPECT_NE(*fs::read_file(file()), before);
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(file().parent_path()))
    ++entries;
  EXPECT_EQ(entries, 2U);
}

TEST(TelemetryQueueSnapshots, QueuedOnlyWhenTheConfigurationChanged) {
  TelemetryQueue queue;
  const auto a = machine("m", 1);
  const auto b = machine("m", 2);
  EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, kUrl, a, at(1), std::nullopt));
  EXPECT_FALSE(queue.enqueue_system_config_if_changed(kUser, kUrl, a, at(2), std::nullopt));
  EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, kUrl, b, at(3), std::nullopt));
  // Compared with the newest queued one only.
  EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, kUrl, a, at(4), std::nullopt));
  // Blanks around the address make another scope when queuing.
  EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, " https://workspace.example", a, at(5),
                                                     std::nullopt));

  TelemetryQueue uploaded;
  uploaded.last_uploaded_system_config_hashes.push_back({kUser, kUrl, "m", system_config_hash(a)});
  EXPECT_FALSE(uploaded.enqueue_system_config_if_changed(kUser, kUrl, a, at(1), std::nullopt));
  EXPECT_TRUE(uploaded.enqueue_system_config_if_changed(kUser, kUrl, a, at(1), "fp"));
  EXPECT_TRUE(uploaded.enqueue_system_config_if_changed(kUser, kUrl, b, at(1), std::nullopt));
}

TEST(TelemetryQueueSnapshots, AtMost32WaitForTheirDatabaseAndBindingGivesThemAMachine) {
  TelemetryQueue queue;
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine("settled"), at(0), std::nullopt);
  for (std::uint64_t i = 1; i <= 33; ++i)
    queue.enqueue_system_config_if_changed(kUser, kUrl, machine("", i), at(i), "fp-1");
  ASSERT_EQ(queue.system_config_snapshots.size(), 33U);
  EXPECT_EQ(queue.system_config_snapshots[0].snapshot.machine_id, "settled");
  EXPECT_EQ(queue.system_config_snapshots[1].snapshot.cpu_count, 2U);

  EXPECT_FALSE(queue.bind_system_configs_for_database(kUser, "  ", "m-1", "fp-1"));
  EXPECT_FALSE(queue.bind_system_configs_for_database("user-2", kUrl, "m-1", "fp-1"));
  EXPECT_TRUE(
      queue.bind_system_configs_for_database(kUser, " https://workspace.example\n", "m-1", "fp-1"));
  const auto& bound = queue.system_config_snapshots[1];
  EXPECT_FALSE(bound.pending_database_fingerprint.has_value());
  EXPECT_EQ(bound.snapshot.machine_id, "m-1");
  EXPECT_EQ(bound.config_hash, system_config_hash(bound.snapshot));
  EXPECT_EQ(queue.build_upload_payload(kUser, kUrl).system_config_snapshots.size(), 33U);
}

}  // namespace
}  // namespace framewell::sync::telemetry
