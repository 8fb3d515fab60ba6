/*
 * Exercises the telemetry queue from end to end: events and system config snapshots go in, an
 * upload payload is chosen from them, an ack or a refusal count is applied, and the queue is saved
 * and loaded again. A queue changes only in memory until save() writes it to one JSON file under
 * the home directory, which load() reads back. Most cases compare the object before a save with
 * the one loaded after it, or write the file by hand to see how load() treats it. Warnings go to
 * stderr, so they are captured around the calls that may print.
 */
#include "sync/telemetry/queue.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/text/json_byte_order_mark.h"
#include "support/deep_tree.h"
#include "support/temp_home.h"

namespace framewell::sync::telemetry {
namespace {

// User and address together form the scope an item is queued under and later looked up by. Items
// meant to stay out of an upload differ from this pair in one part.
constexpr const char* kUser = "user-1";
constexpr const char* kUrl = "https://workspace.example";

// Counts from the clock's epoch, so at(5, 120'000'000) is saved as 1970-01-01T00:00:05.120. Small
// fixed times keep the order of items and the written text predictable.
time::SystemTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  return time::SystemTime(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

// A snapshot is queued only if its configuration changed, so callers vary the CPU count to get
// distinct ones. An empty machine id goes with a database fingerprint: such a snapshot waits until
// it is bound to a machine.
SystemConfigSnapshotData machine(std::string machine_id, std::uint64_t cpus = 8) {
  SystemConfigSnapshotData snapshot;
  snapshot.machine_id = std::move(machine_id);
  snapshot.cpu_count = cpus;
  return snapshot;
}

// load() and save() take no path and find the file through the home directory, so cases that touch
// the disk need this fixture. file() must name the same path as the queue itself uses, or
// hand-written files would go unnoticed.
class TelemetryQueueTest : public support::TempHomeTest {
 protected:
  std::filesystem::path file() const {
    return home() / ".screenpipe" / "velto-telemetry-queue.json";
  }
  // Goes round save() to put arbitrary bytes in place, damaged ones included. The folder is
  // created first because an ofstream does not make it, and binary mode keeps newlines from being
  // translated, which the byte comparisons rely on.
  void write_file(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
};

TEST_F(TelemetryQueueTest, AnUploadTakesTheOldest100EventsAndEverySnapshotFlattened) {
  TelemetryQueue queue;
  // 150 events against a limit of 100 per upload: n runs from 0 to 149, so the payload must open
  // with n = 0 and close with n = 99, leaving 50 behind.
  for (int i = 0; i < 150; ++i)
    queue.enqueue_event(kUser, kUrl, "machine-1", at(1000 + i), "sync_action", {{"n", i}});
  for (std::uint64_t cpus = 1; cpus <= 3; ++cpus)
    EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, kUrl, machine("machine-1", cpus),
                                                       at(900), std::nullopt));
  // Never chosen: another user, another address, no machine id, a pending fingerprint.
  queue.enqueue_event("user-2", kUrl, "machine-1", at(1), "x", {});
  // Dated at(1), before the at(1000) of the first eligible event, so by age alone it would come
  // ahead of all that may be sent.
  queue.enqueue_event(kUser, "https://other.example", "machine-1", at(1), "x", {});
  queue.enqueue_event(kUser, kUrl, "  ", at(1), "x", {});
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine(""), at(1), "fp-1");

  // The blank before the address is deliberate: building a payload trims the address it is given,
  // whereas queuing stores it untrimmed as a scope of its own.
  const TelemetryUploadPayload payload = queue.build_upload_payload(kUser, " " + std::string(kUrl));
  ASSERT_EQ(payload.events.size(), 100U);
  EXPECT_EQ(payload.events.front().payload["n"], 0);
  EXPECT_EQ(payload.events.back().payload["n"], 99);
  ASSERT_EQ(payload.system_config_snapshots.size(), 3U);

  const auto body = json::Json::parse(upload_body(payload));
  // The snapshot's fields lie directly in the uploaded record. The queue file nests them under a
  // "snapshot" key instead, so the two forms must not be mixed up.
  const auto& snapshot = body["system_config_snapshots"][0];
  EXPECT_EQ(snapshot["cpu_count"], 1);
  EXPECT_EQ(snapshot["os_name"], "Unknown");
  EXPECT_FALSE(snapshot.contains("snapshot"));
  // These belong to the queue's own bookkeeping: they are written to the file but left out of what
  // the server receives.
  for (const char* hidden : {"workspace_url", "retry_count", "last_error"}) {
    EXPECT_FALSE(snapshot.contains(hidden)) << hidden;
    EXPECT_FALSE(body["events"][0].contains(hidden)) << hidden;
  }
  // The body is compact JSON. This holds here because no queued value contains a blank; a payload
  // read from a file keeps its own spacing when it is sent.
  EXPECT_EQ(upload_body(payload).find(' '), std::string::npos);
  // An address that is blank after trimming matches nothing, so the payload is empty even though
  // the user has items queued.
  EXPECT_TRUE(queue.build_upload_payload(kUser, "  ").empty());
}

TEST_F(TelemetryQueueTest, APartialAcceptShrinksTheFileAndRejectionsCountUp) {
  TelemetryQueue queue;
  const std::string first = queue.enqueue_event(kUser, kUrl, "m", at(1), "a", 1);
  const std::string second = queue.enqueue_event(kUser, kUrl, "m", at(2), "b", 2);
  const std::string third = queue.enqueue_event(kUser, kUrl, "m", at(3), "c", 3);
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine("m"), at(4), std::nullopt);
  const std::string snapshot_id = queue.system_config_snapshots.at(0).client_id;
  // Starts the third event at the largest 32-bit count, so the coming rejection shows that the
  // counter stays at its limit instead of wrapping round to 0.
  queue.events.at(2).retry_count = std::numeric_limits<std::uint32_t>::max();
  ASSERT_TRUE(queue.save().has_value());
  const auto size_before = std::filesystem::file_size(file());

  TelemetryUploadAck ack;
  ack.accepted = {first, snapshot_id};
  // The first event is listed as both accepted and rejected. Acceptance takes precedence, so it
  // leaves the queue instead of staying with a raised count.
  ack.rejected = {{first, "ignored: accepted wins"}, {second, "too old"}, {third, "again"}};
  queue.apply_upload_ack(ack);
  ASSERT_TRUE(queue.save().has_value());
  // One event and one snapshot leave, which outweighs the reasons and the uploaded hash that the
  // ack adds to the file.
  EXPECT_LT(std::filesystem::file_size(file()), size_before);

  const TelemetryQueue reloaded = TelemetryQueue::load();
  ASSERT_EQ(reloaded.events.size(), 2U);
  EXPECT_EQ(reloaded.events[0].client_id, second);
  EXPECT_EQ(reloaded.events[0].retry_count, 1U);
  EXPECT_EQ(reloaded.events[0].last_error, "too old");
  EXPECT_EQ(reloaded.events[1].retry_count, std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(reloaded.system_config_snapshots.empty());
  // Accepting a snapshot removes it but records its hash for that user, address and machine, so
  // the same configuration is not queued again after it has been sent.
  ASSERT_EQ(reloaded.last_uploaded_system_config_hashes.size(), 1U);
  EXPECT_EQ(reloaded.last_uploaded_system_config_hashes[0].machine_id, "m");

  // A failed request counts against every item it carried.
  TelemetryQueue failing = reloaded;
  TelemetryUploadAck failed;
  for (const auto& event : failing.build_upload_payload(kUser, kUrl).events)
    failed.rejected[event.client_id] = "AUTH_EXPIRED: expired";
  failing.apply_upload_ack(failed);
  // The count goes on from the one that was saved: 1 after the ack above, 2 now. The last reason
  // replaces the earlier one.
  EXPECT_EQ(failing.events[0].retry_count, 2U);
  EXPECT_EQ(failing.events[0].last_error, "AUTH_EXPIRED: expired");
}

TEST_F(TelemetryQueueTest, ItemsTheServerKeepsRefusingStepAsideForNewerOnes) {
  // The server refuses the first 100 events for ever and takes anything else.
  TelemetryQueue queue;
  std::set<std::string> refused;
  // Exactly as many refused events as one upload holds. Chosen by age alone, they would fill each
  // request and the event queued after them would never go out.
  for (int i = 0; i < 100; ++i)
    refused.insert(queue.enqueue_event(kUser, kUrl, "m", at(i), "sync_action", {{"n", i}}));
  const std::string newest = queue.enqueue_event(kUser, kUrl, "m", at(100), "sync_action", 100);
  // Plays one full exchange: build a payload, judge each event in it, apply the ack. The payload
  // is returned so that the caller can see what was sent, since accepted events are gone from the
  // queue by then.
  auto upload = [&] {
    TelemetryUploadPayload payload = queue.build_upload_payload(kUser, kUrl);
    TelemetryUploadAck ack;
    for (const auto& event : payload.events) {
      if (refused.contains(event.client_id)) {
        ack.rejected[event.client_id] = "invalid payload";
      } else {
        ack.accepted.insert(event.client_id);
      }
    }
    queue.apply_upload_ack(ack);
    return payload;
  };

  // With all counts at 0 the oldest 100 go out, which are just the refused ones. They now stand at
  // 1, so the newest event, still at 0, is chosen first in the second upload.
  upload();
  auto second = upload();
  EXPECT_TRUE(std::ranges::any_of(second.events,
                                  [&](const auto& event) { return event.client_id == newest; }));
  for (int round = 0; round < 48; ++round) {
    const std::string fresh = queue.enqueue_event(kUser, kUrl, "m", at(200 + round), "x", round);
    auto sent = upload();
    ASSERT_FALSE(sent.events.empty());
    // Fewest retries first: the fresh event always goes out.
    EXPECT_TRUE(std::ranges::any_of(sent.events, [&](const auto& event) {
      return event.client_id == fresh;
    })) << round;
    // The fresh event takes one place and 99 of the 100 refused ones take the rest, so stepping
    // aside does not mean they are no longer tried.
    EXPECT_EQ(sent.events.size(), 100U);
    // Listed in queue order all the same.
    for (std::size_t i = 1; i < sent.events.size(); ++i)
      EXPECT_LT(sent.events[i - 1].occurred_at, sent.events[i].occurred_at);
  }
  // Each accepted event has left and each refused one remains after 50 uploads: a rejection in an
  // ack raises retry_count but does not by itself drop an item.
  ASSERT_EQ(queue.events.size(), 100U);
  for (const auto& event : queue.events) EXPECT_TRUE(refused.contains(event.client_id));
}

TEST_F(TelemetryQueueTest, TheQueueIsBoundedAndDropsTheMostRefusedOldestFirst) {
  TelemetryQueue queue;
  const std::string oldest = queue.enqueue_event(kUser, kUrl, "m", at(0), "x", 0);
  const std::string refused_twice = queue.enqueue_event(kUser, kUrl, "m", at(1), "x", 1);
  const std::string refused_once = queue.enqueue_event(kUser, kUrl, "m", at(2), "x", 2);
  // Sets the counts directly instead of through acks. The oldest event stays at 0, which separates
  // the two sorting rules: by age it would go first, by refusals it goes last of the three.
  queue.events[1].retry_count = 2;
  queue.events[2].retry_count = 1;
  // Starts at 3 because three events are already queued, which fills the queue exactly to its
  // bound without dropping anything.
  for (std::size_t i = 3; i < MAX_QUEUED_EVENTS; ++i)
    queue.enqueue_event(kUser, kUrl, "m", at(static_cast<std::int64_t>(i)), "x", 0);
  ASSERT_EQ(queue.events.size(), MAX_QUEUED_EVENTS);
  EXPECT_EQ(queue.dropped_items, 0U);

  auto holds = [&](const std::string& id) {
    return std::ranges::any_of(queue.events, [&](const auto& e) { return e.client_id == id; });
  };
  // Each step adds one event over the bound and so pushes one out: first the count of 2, then the
  // count of 1, and once the counts are equal, the oldest.
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {refused_twice, {oldest, refused_once}},
      {refused_once, {oldest}},
      {oldest, {}},
  };
  for (const auto& [gone, kept] : steps) {
    queue.enqueue_event(kUser, kUrl, "m", at(5000), "x", 0);
    EXPECT_EQ(queue.events.size(), MAX_QUEUED_EVENTS);
    EXPECT_FALSE(holds(gone));
    for (const auto& id : kept) EXPECT_TRUE(holds(id));
  }
  EXPECT_EQ(queue.dropped_items, 3U);

  // Snapshots have their own bound; the count of drops survives a save.
  for (std::uint64_t cpus = 1; cpus <= MAX_QUEUED_SNAPSHOTS + 2; ++cpus)
    queue.enqueue_system_config_if_changed(kUser, kUrl, machine("m", cpus), at(9), std::nullopt);
  EXPECT_EQ(queue.system_config_snapshots.size(), MAX_QUEUED_SNAPSHOTS);
  // Two snapshots over the bound push out the ones with 1 and 2 CPUs, so the front is now 3.
  EXPECT_EQ(queue.system_config_snapshots.front().snapshot.cpu_count, 3U);
  // Events and snapshots have separate bounds but share this counter: 3 events and 2 snapshots
  // make 5.
  EXPECT_EQ(queue.dropped_items, 5U);
  ASSERT_TRUE(queue.save().has_value());
  EXPECT_EQ(TelemetryQueue::load().dropped_items, 5U);
}

TEST_F(TelemetryQueueTest, AnItemRefusedAloneOftenEnoughLeavesCountedAndTheCountsAreKept) {
  TelemetryQueue queue;
  const std::string event = queue.enqueue_event(kUser, kUrl, "m", at(1), "sync_action", 1);
  const std::string other = queue.enqueue_event(kUser, kUrl, "m", at(2), "sync_action", 2);
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine("m"), at(3), std::nullopt);
  const std::string snapshot = queue.system_config_snapshots.at(0).client_id;
  // Values that differ from a fresh queue's, so that the comparison after the reload shows that
  // the search state is really saved and read back.
  queue.refusal_search = {.refused_uploads = 2, .backed_off = true, .part_size = 7};

  testing::internal::CaptureStderr();
  // Starting at 1 makes this run one time fewer than the limit. With the limit of 3 quoted in the
  // message below, both items stand at 2 and are still queued.
  for (std::uint32_t round = 1; round < MAX_REFUSALS_ALONE; ++round)
    queue.count_refusals_alone({event, snapshot});
  // Suspicions and refusals alone that did not count never drop an item, however many.
  for (int round = 0; round < 10; ++round) queue.count_suspicions({other, snapshot}, {other});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(queue.save().has_value());
  TelemetryQueue reloaded = TelemetryQueue::load();
  EXPECT_EQ(reloaded.events, queue.events);
  EXPECT_EQ(reloaded.system_config_snapshots, queue.system_config_snapshots);
  EXPECT_EQ(reloaded.events[0].refused_alone, MAX_REFUSALS_ALONE - 1);
  // count_suspicions raises `suspected` for the ids in its first argument and
  // `refused_alone_uncounted` for those in its second. Neither feeds refused_alone, the one count
  // that leads to a drop.
  EXPECT_EQ(reloaded.events[1].suspected, 10U);
  EXPECT_EQ(reloaded.events[1].refused_alone_uncounted, 10U);
  EXPECT_EQ(reloaded.system_config_snapshots[0].suspected, 10U);
  // Items a refused request held are not offered in the first request, only beside it.
  const TelemetryUploadPayload offered = reloaded.build_upload_payload(kUser, kUrl);
  EXPECT_TRUE(offered.events.empty());
  // Both events carry a refusal mark, one by being refused alone and the other by suspicion, so
  // both are listed in other_events instead of events. Code that looks only at events would take
  // the queue for empty.
  EXPECT_EQ(offered.other_events.size(), 2U);
  EXPECT_EQ(reloaded.refusal_search, queue.refusal_search);

  // The reason printed for a drop is the item's stored last_error; count_refusals_alone itself
  // receives only ids.
  reloaded.events[0].last_error = "Telemetry upload failed (422): bad";
  testing::internal::CaptureStderr();
  // The third refusal: 2 + 1 reaches the limit, so both items leave. An id that is no longer
  // queued is passed over, which is why dropped_items is 2 and not 3.
  reloaded.count_refusals_alone({event, snapshot, "gone-already"});
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_EQ(reloaded.events.size(), 1U);
  EXPECT_EQ(reloaded.events[0].client_id, other);
  EXPECT_TRUE(reloaded.system_config_snapshots.empty());
  EXPECT_EQ(reloaded.dropped_items, 2U);
  EXPECT_NE(printed.find("[telemetry] Dropped a queued \"sync_action\" event the server refused "
                         "on its own 3 times: Telemetry upload failed (422): bad\n"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("[telemetry] Dropped a queued system config snapshot "), std::string::npos)
      << printed;

  // Files without the new keys read as before; the keys' own values are checked.
  write_file(R"({"refusal_search":{"part_size":100000},"events":[]})");
  // A part size that is too large is lowered to the most one upload can carry, snapshots and
  // events together. The file still counts as valid.
  EXPECT_EQ(TelemetryQueue::load().refusal_search.part_size,
            UPLOAD_MAX_SNAPSHOTS + UPLOAD_MAX_EVENTS);
  testing::internal::CaptureStderr();
  write_file(R"({"refusal_search":{"backed_off":1}})");
  // The number 1 is not accepted as a boolean. A wrong type, unlike a size out of range, makes the
  // whole file unusable: a warning is printed and the default state is returned.
  EXPECT_FALSE(TelemetryQueue::load().refusal_search.backed_off);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TelemetryQueueTest, OtherUsersItemsExpireAfterAWeek) {
  // Thirty days after the epoch, so that the times eight and six days earlier are still positive.
  const auto now = at(30 * 86'400);
  const auto eight_days_ago = now - std::chrono::hours(24 * 8);
  const auto six_days_ago = now - std::chrono::hours(24 * 6);
  TelemetryQueue queue;
  queue.enqueue_event("user-2", kUrl, "m", eight_days_ago, "old", 0);
  queue.enqueue_event("user-2", kUrl, "m", six_days_ago, "recent", 0);
  // As old as the expired event but owned by the current user, so it must stay: the one-week limit
  // applies to other users' items.
  queue.enqueue_event(kUser, kUrl, "m", eight_days_ago, "mine", 0);
  queue.enqueue_system_config_if_changed("user-2", kUrl, machine("m"), eight_days_ago,
                                         std::nullopt);
  queue.enqueue_system_config_if_changed("user-2", kUrl, machine("m", 2), six_days_ago,
                                         std::nullopt);

  // One event and one snapshot of the other user are older than seven days. Their removal is also
  // added to dropped_items, like a drop for lack of room.
  EXPECT_EQ(queue.expire_other_users(kUser, now), 2U);
  std::vector<std::string> left;
  for (const auto& event : queue.events) left.push_back(event.event_type);
  EXPECT_EQ(left, (std::vector<std::string>{"recent", "mine"}));
  ASSERT_EQ(queue.system_config_snapshots.size(), 1U);
  EXPECT_EQ(queue.system_config_snapshots[0].snapshot.cpu_count, 2U);
  EXPECT_EQ(queue.dropped_items, 2U);
  EXPECT_EQ(queue.expire_other_users(kUser, now), 0U);
}

TEST_F(TelemetryQueueTest, TheFileKeepsItsFormAndReadsBackWhole) {
  TelemetryQueue empty = TelemetryQueue::load();
  ASSERT_TRUE(empty.save().has_value());
  // The exact text of an empty queue: two-space indent and no newline at the end. The drop count
  // and the search state are absent while they have their defaults, so a plain queue does not show
  // them.
  EXPECT_EQ(*fs::read_file(file()),
            "{\n  \"schema_version\": 1,\n  \"last_uploaded_system_config_hashes\": [],\n"
            "  \"system_config_snapshots\": [],\n  \"events\": []\n}");

  TelemetryQueue queue;
  queue.enqueue_event(kUser, kUrl, "m", at(5, 120'000'000), "sync_action", {{"k", "v"}});
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine(""), at(6), "fp-1");
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine("m"), at(7, 1), std::nullopt);
  ASSERT_TRUE(queue.save().has_value());
  const std::string text = *fs::read_file(file());
  // Fractions are written in groups of three digits: 120 ms gives .120, while a single nanosecond
  // needs all nine digits, as the snapshot's time shows.
  EXPECT_NE(text.find("\"occurred_at\": \"1970-01-01T00:00:05.120+00:00\""), std::string::npos);
  EXPECT_NE(text.find("\"captured_at\": \"1970-01-01T00:00:07.000000001+00:00\""),
            std::string::npos);
  EXPECT_NE(text.find("\"pending_database_fingerprint\": \"fp-1\""), std::string::npos);
  // An item without an error still writes the key with null. Other cases use that text as an
  // anchor for inserting keys.
  EXPECT_NE(text.find("\"last_error\": null"), std::string::npos);
  const TelemetryQueue reloaded = TelemetryQueue::load();
  EXPECT_EQ(reloaded.events, queue.events);
  EXPECT_EQ(reloaded.system_config_snapshots, queue.system_config_snapshots);
  EXPECT_FALSE(reloaded.system_config_snapshots[1].pending_database_fingerprint.has_value());
}

// A newer version's keys, in the queue and in its records, come back from a save as they
// were written: numbers our reader would change (past 64 bits, 1E1, 1.50), escapes, the
// value's own spacing. A known key written with an escape is still the known key.
TEST_F(TelemetryQueueTest, KeysANewerVersionWroteSurviveASaveAsTheyWereWritten) {
  TelemetryQueue queue;
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine("m"), at(1), std::nullopt);
  const std::string kept = queue.enqueue_event(kUser, kUrl, "m", at(2), "sync_action", 1);
  const std::string taken = queue.enqueue_event(kUser, kUrl, "m", at(3), "sync_action", 2);
  queue.last_uploaded_system_config_hashes.push_back({kUser, kUrl, "m", "h", {}});
  std::string text = queue.to_json_text();

  // This is 2^64, one more than an unsigned 64-bit integer can hold, so it survives only if its
  // text is kept and not its parsed value.
  const std::string big = R"("big": 18446744073709551616)";
  const std::string exponent = R"("verified": 1E1)";
  const std::string nested = "\"nested\": {\n\"b\" :[1.50, \"\\u00e9\", -0.0] }";
  // Inserts text after the given match, counted from 0. The ASSERT inside leaves only this lambda,
  // so after a missing anchor the test itself runs on, already marked as failed.
  const auto insert_after = [&](const std::string& anchor, int occurrence, const std::string& add) {
    std::size_t at = 0;
    for (int i = 0; i <= occurrence; ++i) {
      at = text.find(anchor, i == 0 ? 0 : at + 1);
      ASSERT_NE(at, std::string::npos) << anchor;
    }
    text.insert(at + anchor.size(), add);
  };
  insert_after("\"schema_version\": 1,", 0, "\"future_top\": 1E1,");
  insert_after("\"config_hash\": \"h\"", 0, ", " + big);
  // Three records carry this anchor: match 0 is the snapshot, since snapshots are written before
  // events, and matches 1 and 2 are the events.
  for (int item = 2; item >= 0; --item)
    insert_after("\"last_error\": null", item, ", " + exponent + ", " + nested);
  const std::string plain_key = "\"client_id\": \"" + kept + "\"";
  text.replace(text.find(plain_key), plain_key.size(), "\"\\u0063lient_id\": \"" + kept + "\"");
  write_file(text);

  TelemetryQueue loaded = TelemetryQueue::load();
  ASSERT_EQ(loaded.events.size(), 2U);
  // Two, for `verified` and `nested`. A third would mean that the escaped client_id had been taken
  // for an unknown key.
  ASSERT_EQ(loaded.events[0].unknown_members.size(), 2U);
  TelemetryUploadAck ack;
  // The accepted event takes its unknown keys with it, so of the three copies inserted above two
  // remain in the saved file.
  ack.accepted = {taken};
  loaded.apply_upload_ack(ack);
  ASSERT_TRUE(loaded.save().has_value());
  const std::string saved = *fs::read_file(file());

  const auto count = [&](const std::string& needle) {
    std::size_t found = 0;
    for (std::size_t at = saved.find(needle); at != std::string::npos;
         at = saved.find(needle, at + 1))
      ++found;
    return found;
  };
  EXPECT_EQ(count("\"future_top\": 1E1"), 1U) << saved;
  EXPECT_EQ(count(big), 1U) << saved;
  EXPECT_EQ(count(exponent), 2U) << saved;  // the snapshot and the event that stayed
  EXPECT_EQ(count(nested), 2U) << saved;
  // The search text leaves out the first letter so that it matches both the plain and the escaped
  // spelling. Exactly one hit shows that the key was not written twice.
  EXPECT_EQ(count("lient_id\": \"" + kept + "\""), 1U) << saved;

  // What a save wrote reads back the same and is written again byte for byte; none of it
  // is sent.
  TelemetryQueue reloaded = TelemetryQueue::load();
  EXPECT_EQ(reloaded.events, loaded.events);
  EXPECT_EQ(reloaded.system_config_snapshots, loaded.system_config_snapshots);
  EXPECT_EQ(reloaded.last_uploaded_system_config_hashes, loaded.last_uploaded_system_config_hashes);
  ASSERT_TRUE(reloaded.save().has_value());
  EXPECT_EQ(*fs::read_file(file()), saved);
  const std::string body = upload_body(reloaded.build_upload_payload(kUser, kUrl));
  EXPECT_EQ(body.find("verified"), std::string::npos) << body;
  EXPECT_EQ(body.find("nested"), std::string::npos) << body;
}

// A queue file some tool saved with a byte-order mark reads like any other: nothing is kept
// aside and what it holds goes into the next upload.
TEST_F(TelemetryQueueTest, AFileOpeningWithAByteOrderMarkLoadsAndItsReportsAreSent) {
  TelemetryQueue queue;
  const std::string id = queue.enqueue_event(kUser, kUrl, "m", at(2), "sync_action", 1);
  // to_json_text() gives the text without touching the disk, so the mark can be put in front of
  // content that is otherwise valid.
  write_file(std::string(json::BYTE_ORDER_MARK) + queue.to_json_text());

  TelemetryQueue loaded = TelemetryQueue::load();
  EXPECT_TRUE(fs::kept_aside(file()).empty());
  ASSERT_EQ(loaded.events.size(), 1U);
  const TelemetryUploadPayload payload = loaded.build_upload_payload(kUser, kUrl);
  ASSERT_EQ(payload.events.size(), 1U);
  EXPECT_NE(upload_body(payload).find(id), std::string::npos);
}

// Values this version reads but does not write from its own fields come back from a save,
// and go out in an upload, byte for byte: a snapshot's unknown keys, the search's unknown
// keys, and an event's payload (whose numbers our writer would change).
TEST_F(TelemetryQueueTest, ValuesThisVersionDoesNotKnowAreSavedAndSentAsRead) {
  TelemetryQueue queue;
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine("m"), at(1), std::nullopt);
  queue.enqueue_event(kUser, kUrl, "m", at(2), "sync_action", 1);
  // The search state is written only when it differs from its default. Setting a part size puts
  // the object into the text and gives the insertion below its anchor.
  queue.refusal_search.part_size = 8;
  std::string text = queue.to_json_text();
  const std::string payload = "{\"big\": 18446744073709551616,\n \"ten\": 1E1 }";
  const std::string in_snapshot = R"("gpu_memory": [18446744073709551616, 1E1])";
  const std::string in_search = R"("next_probe": {"at": 1E1})";
  const auto insert_after = [&](const std::string& anchor, const std::string& add) {
    const std::size_t at = text.find(anchor);
    ASSERT_NE(at, std::string::npos) << anchor;
    text.insert(at + anchor.size(), add);
  };
  const std::string queued_payload = "\"payload\": 1";
  text.replace(text.find(queued_payload), queued_payload.size(), "\"payload\": " + payload);
  insert_after("\"device_name\": \"unknown\"", ", " + in_snapshot);
  insert_after("\"part_size\": 8", ", " + in_search);
  write_file(text);

  TelemetryQueue loaded = TelemetryQueue::load();
  ASSERT_EQ(loaded.events.size(), 1U);
  // The payload's source text is kept beside its parsed form, newline and blanks included. Saving
  // and sending write this text, as the parsed numbers could come out differently.
  EXPECT_EQ(loaded.events[0].payload_text, payload);
  ASSERT_EQ(loaded.system_config_snapshots.size(), 1U);
  ASSERT_TRUE(loaded.save().has_value());
  const std::string saved = *fs::read_file(file());
  for (const std::string& kept : {"\"payload\": " + payload, in_snapshot, in_search})
    EXPECT_NE(saved.find(kept), std::string::npos) << kept << " in " << saved;
  // The snapshot's key stays inside the snapshot, before its record's own keys go on.
  EXPECT_LT(saved.find(in_snapshot), saved.find("\"retry_count\""));
  // An unknown key leaves the configuration hash as it was, so keys from a newer version do not
  // make an unchanged machine look changed.
  EXPECT_EQ(loaded.system_config_snapshots[0].config_hash,
            queue.system_config_snapshots[0].config_hash);
  // Read and saved again: the same bytes.
  ASSERT_TRUE(TelemetryQueue::load().save().has_value());
  EXPECT_EQ(*fs::read_file(file()), saved);

  // Sent as read: the payload's text and the snapshot's unknown key among its own.
  const std::string body = upload_body(loaded.build_upload_payload(kUser, kUrl));
  // The payload is the last member of its event, so the closing brace follows it directly. The raw
  // text goes unaltered into a body that is otherwise compact.
  EXPECT_NE(body.find("\"payload\":" + payload + "}"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("device_name":"unknown","gpu_memory":[18446744073709551616, 1E1])"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("next_probe"), std::string::npos) << body;
  // A payload queued here is sent and saved as its compact text.
  TelemetryQueue fresh;
  fresh.enqueue_event(kUser, kUrl, "m", at(3), "x", json::Json::parse(R"({"a": [1, 2.5]})"));
  EXPECT_NE(upload_body(fresh.build_upload_payload(kUser, kUrl)).find(R"("payload":{"a":[1,2.5]})"),
            std::string::npos);
}

// The server's reason is quoted in the line of a dropped item: one line, whatever it holds.
TEST_F(TelemetryQueueTest, TheReasonOfADroppedItemCannotForgeALine) {
  TelemetryQueue queue;
  const std::string event = queue.enqueue_event(kUser, kUrl, "m", at(1), "sync_action", 1);
  // A line feed would begin a second log line, a carriage return could overwrite the first, and
  // the escape character starts a terminal colour code.
  queue.events[0].last_error = "bad\n[telemetry] forged line\r\x1b[31mred";
  testing::internal::CaptureStderr();
  for (std::uint32_t round = 0; round < MAX_REFUSALS_ALONE; ++round)
    queue.count_refusals_alone({event});
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(queue.events.empty());
  // The only line feed is the one that ends the message. The one in the reason appears as a
  // backslash and an n, so the text can still be read without breaking the line.
  EXPECT_EQ(std::ranges::count(printed, '\n'), 1) << printed;
  EXPECT_TRUE(printed.ends_with("\n")) << printed;
  EXPECT_EQ(printed.find('\r'), std::string::npos) << printed;
  EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
  EXPECT_NE(printed.find("bad\\n[telemetry] forged line"), std::string::npos) << printed;
}

TEST_F(TelemetryQueueTest, AFileThatCannotBeReadWholeGivesTheEmptyQueue) {
  // Left open after a comma so that each case can add the remaining keys. The payload is missing
  // on purpose, since leaving it out is one of the cases.
  const std::string event =
      R"({"client_id":"c","user_id":"u","machine_id":"m","occurred_at":"t","event_type":"e",)";
  struct Case {
    const char* name;
    std::string text;
    std::size_t events;
  };
  // Reading is all or nothing: one bad value discards the whole file, including the valid event
  // that follows the incomplete snapshot. Unknown keys and a missing address are tolerated.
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
  // Counts across the whole loop because the folder is not cleared between cases, so the files set
  // aside pile up until their limit is reached.
  std::size_t discarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.text);
    testing::internal::CaptureStderr();
    const TelemetryQueue queue = TelemetryQueue::load();
    const bool reported = !testing::internal::GetCapturedStderr().empty();
    EXPECT_EQ(queue.events.size(), c.events);
    // Holds both for a discarded file and for one that omits the key: the version falls back to 1.
    EXPECT_EQ(queue.schema_version, 1U);
    if (c.events == 1) {
      EXPECT_EQ(queue.events[0].workspace_url, "");
    }
    // Every discarded file with content is kept aside, each under its own name.
    const bool damaged = c.events == 0 && !c.text.empty() && c.text != "{}";
    EXPECT_EQ(reported, damaged);
    if (damaged) ++discarded;
  }
  // Only the newest few are kept: a file that breaks again and again cannot fill the disk.
  EXPECT_EQ(fs::kept_aside(file()).size(), std::min(discarded, fs::KEPT_ASIDE_MAX));
}

TEST_F(TelemetryQueueTest, AnUnreadableFileIsSetAsideAndReportedNotOverwritten) {
  // The array and the outer object are never closed, as in a file cut off while being written.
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
  const std::vector<std::filesystem::path> kept = fs::kept_aside(file());
  ASSERT_EQ(kept.size(), 1U);
  // The warning must name the very path the damaged file was moved to, since that is how a user
  // can find it.
  EXPECT_NE(printed.find(kept[0].string()), std::string::npos) << printed;
  EXPECT_EQ(*fs::read_file(kept[0]), damaged);
  EXPECT_EQ(TelemetryQueue::load().events.size(), 1U);

  // A missing or empty file has nothing to keep and says nothing.
  std::filesystem::remove(file());
  write_file("");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(TelemetryQueue::load().events.empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // An empty file is left where it is. Only files with content are moved aside.
  EXPECT_TRUE(std::filesystem::exists(file()));
}

// Every kind of unusable queue file, after a load and the next save: its bytes are still
// there, aside and byte for byte, and the queue started afresh; a valid one is used.
TEST_F(TelemetryQueueTest, AnUnusableFileIsKeptAsideIntactBeforeTheNextSave) {
  // Ends right after the colon of retry_count, so each case supplies the value that makes the file
  // valid or not.
  const std::string event =
      R"({"client_id":"c","user_id":"u","machine_id":"m","occurred_at":"t","event_type":"e",)"
      R"("payload":1,"retry_count":)";
  const std::string valid = R"({"schema_version":1,"events":[)" + event + "2}]}";
  struct Case {
    const char* name;
    std::string content;
    bool kept_aside;
  };
  // Cutting four characters from the valid text removes "2}]}" and leaves retry_count without a
  // value. The byte 0xff cannot occur in UTF-8, and 4294967296 is 2^32, one above the largest
  // 32-bit count.
  const Case cases[] = {
      {"truncated", valid.substr(0, valid.size() - 4), true},
      {"not UTF-8", R"({"schema_version":1,"events":[)" + event + "2,\"last_error\":\"\xff\"}]}",
       true},
      {"one unknown value", R"({"schema_version":1,"events":[)" + event + "\"two\"}]}", true},
      {"one number out of range", R"({"schema_version":1,"events":[)" + event + "4294967296}]}",
       true},
      {"valid", valid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes what the previous case set aside, so the count below belongs to this case
    // alone.
    std::filesystem::remove_all(file().parent_path());
    write_file(c.content);
    testing::internal::CaptureStderr();
    TelemetryQueue queue = TelemetryQueue::load();
    // The text is not needed here, but the capture must be ended: GoogleTest allows only one
    // stderr capture at a time, and the next round starts another.
    testing::internal::GetCapturedStderr();
    // Taken before the next event is queued, which would otherwise be counted as loaded.
    const std::size_t loaded = queue.events.size();
    queue.enqueue_event(kUser, kUrl, "m", at(1), "x", {});
    ASSERT_TRUE(queue.save().has_value());

    const auto kept = fs::kept_aside(file());
    ASSERT_EQ(kept.size(), c.kept_aside ? 1U : 0U);
    if (c.kept_aside) {
      EXPECT_EQ(*fs::read_file(kept[0]), c.content);
      EXPECT_EQ(loaded, 0U);
    } else {
      EXPECT_EQ(loaded, 1U);
    }
  }
}

// Something in the queue's place that can be neither read nor moved aside stays: the queue
// loaded instead of it refuses to be saved over it.
TEST_F(TelemetryQueueTest, WhatCanNeitherBeReadNorSetAsideIsNeverSavedOver) {
  // A folder in the file's place cannot be read as a file, and the immutable flag set next keeps
  // it from being renamed, so both ways out of a failed load are closed.
  std::filesystem::create_directories(file());
  ASSERT_TRUE(support::set_immutable(file(), true));
  testing::internal::CaptureStderr();
  TelemetryQueue queue = TelemetryQueue::load();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("could not be set aside"), std::string::npos) << printed;
  queue.enqueue_event(kUser, kUrl, "m", at(1), "x", {});
  // The queue remembers from load() that something unread is still in its place, and save() then
  // returns an error instead of replacing it.
  auto saved = queue.save();
  // Must come before the ASSERT, which returns on failure: an immutable folder left behind could
  // not be removed with the temporary home.
  support::set_immutable(file(), false);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Telemetry queue " + file().string() +
                                        " could not be read or set aside and is kept as it is: "))
      << saved.error();
  EXPECT_TRUE(std::filesystem::is_directory(file()));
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
  // Just the queue file and the extra link to the old one.
  EXPECT_EQ(entries, 2U);
}

TEST(TelemetryQueueSnapshots, QueuedOnlyWhenTheConfigurationChanged) {
  TelemetryQueue queue;
  const auto a = machine("m", 1);
  const auto b = machine("m", 2);
  EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, kUrl, a, at(1), std::nullopt));
  // The later time makes no difference: only the configuration is compared, not when it was
  // captured.
  EXPECT_FALSE(queue.enqueue_system_config_if_changed(kUser, kUrl, a, at(2), std::nullopt));
  EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, kUrl, b, at(3), std::nullopt));
  // Compared with the newest queued one only.
  EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, kUrl, a, at(4), std::nullopt));
  // Blanks around the address make another scope when queuing.
  EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, " https://workspace.example", a, at(5),
                                                     std::nullopt));
  // A snapshot waiting for a database is compared only with those waiting for the same one:
  // the same configuration is queued again for a settled machine's scope and for another
  // database, and only the repeat for the same database is judged unchanged.
  EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, kUrl, a, at(6), "db-1"));
  EXPECT_TRUE(queue.enqueue_system_config_if_changed(kUser, kUrl, a, at(7), "db-2"));
  // Compared with the at(6) entry for db-1, although the db-2 entry was queued after it. The next
  // call likewise skips both waiting entries and finds the at(4) one.
  EXPECT_FALSE(queue.enqueue_system_config_if_changed(kUser, kUrl, a, at(8), "db-1"));
  EXPECT_FALSE(queue.enqueue_system_config_if_changed(kUser, kUrl, a, at(9), std::nullopt));

  TelemetryQueue uploaded;
  // With nothing queued for the scope, the hash of the last upload is what a new snapshot is
  // compared with.
  uploaded.last_uploaded_system_config_hashes.push_back({kUser, kUrl, "m", system_config_hash(a)});
  EXPECT_FALSE(uploaded.enqueue_system_config_if_changed(kUser, kUrl, a, at(1), std::nullopt));
  // A snapshot waiting for a database is not compared with uploaded hashes, since its machine is
  // not settled yet. It is queued although the same configuration was already sent.
  EXPECT_TRUE(uploaded.enqueue_system_config_if_changed(kUser, kUrl, a, at(1), "fp"));
  EXPECT_TRUE(uploaded.enqueue_system_config_if_changed(kUser, kUrl, b, at(1), std::nullopt));
}

TEST(TelemetryQueueSnapshots, AtMost32WaitForTheirDatabaseAndBindingGivesThemAMachine) {
  TelemetryQueue queue;
  queue.enqueue_system_config_if_changed(kUser, kUrl, machine("settled"), at(0), std::nullopt);
  for (std::uint64_t i = 1; i <= 33; ++i)
    queue.enqueue_system_config_if_changed(kUser, kUrl, machine("", i), at(i), "fp-1");
  // One settled and 33 waiting snapshots make 34, and the oldest waiting one, with 1 CPU, is
  // dropped. The settled one is older still but does not count towards the limit of 32.
  ASSERT_EQ(queue.system_config_snapshots.size(), 33U);
  EXPECT_EQ(queue.system_config_snapshots[0].snapshot.machine_id, "settled");
  EXPECT_EQ(queue.system_config_snapshots[1].snapshot.cpu_count, 2U);

  EXPECT_FALSE(queue.bind_system_configs_for_database(kUser, "  ", "m-1", "fp-1"));
  EXPECT_FALSE(queue.bind_system_configs_for_database("user-2", kUrl, "m-1", "fp-1"));
  // Blanks and the line feed around the address are trimmed, as when building a payload. The
  // return value tells whether any snapshot was bound.
  EXPECT_TRUE(
      queue.bind_system_configs_for_database(kUser, " https://workspace.example\n", "m-1", "fp-1"));
  const auto& bound = queue.system_config_snapshots[1];
  EXPECT_FALSE(bound.pending_database_fingerprint.has_value());
  EXPECT_EQ(bound.snapshot.machine_id, "m-1");
  // The hash must fit the snapshot as it stands with its new machine id, because later snapshots
  // of that machine are compared with it.
  EXPECT_EQ(bound.config_hash, system_config_hash(bound.snapshot));
  // Binding clears the fingerprint that kept the 32 snapshots out of uploads, so they now go out
  // together with the settled one.
  EXPECT_EQ(queue.build_upload_payload(kUser, kUrl).system_config_snapshots.size(), 33U);
}

}  // namespace
}  // namespace framewell::sync::telemetry
