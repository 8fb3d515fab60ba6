#include "sync/mirror/planning.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace framewell::sync::engine {
namespace {

using json::Json;
using mirror::MirrorPendingBatch;
using mirror::MirrorRow;
using mirror::MirrorTableBatch;
using recording_system_client::MirrorTableRows;
using recording_system_client::SyncBatchPayload;
using types::MirrorCursorState;
using types::MirrorFailedRow;
using types::MirrorRejectedRow;
using types::MirrorRowKey;
using types::MirrorTableSyncResult;
using types::PersistedSyncState;

const types::SupabaseDevice kDevice{"user-1", "host", "machine-1", "macos", ""};

MirrorRowKey id_key(std::int64_t id) {
  return MirrorRowKey{.local_id = id};
}

MirrorRow row(std::int64_t id, std::string text = "", bool is_retry = false,
              std::int64_t secondary = 0) {
  MirrorRow row;
  row.key = id_key(id);
  row.payload = Json{{"local_id", id}, {"text", std::move(text)}};
  row.cursor = id;
  row.secondary = secondary;
  row.is_retry = is_retry;
  return row;
}

MirrorRow click(std::int64_t id, Json click_count = 0) {
  MirrorRow row;
  row.key = id_key(id);
  row.payload = Json{{"local_id", id}, {"event_type", "click"}, {"click_count", click_count}};
  row.cursor = id;
  return row;
}

MirrorRow tag_row(std::int64_t chunk, std::int64_t tag) {
  MirrorRow row;
  row.key = MirrorRowKey{.local_audio_chunk_id = chunk, .local_tag_id = tag};
  row.payload = Json{{"local_audio_chunk_id", chunk}, {"local_tag_id", tag}};
  row.cursor = chunk;
  row.secondary = tag;
  return row;
}

MirrorTableBatch table(std::string name, std::vector<MirrorRow> rows) {
  return MirrorTableBatch{std::move(name), std::move(rows)};
}

std::vector<MirrorRow> frames(std::int64_t count) {
  std::vector<MirrorRow> rows;
  for (std::int64_t id = 1; id <= count; ++id) rows.push_back(row(id, "frame"));
  return rows;
}

// The length of the body `sync_batch` would send for these rows.
std::size_t full_body_bytes(const MirrorTableRows& payload_tables) {
  SyncBatchPayload payload(kDevice);
  payload.tables = &payload_tables;
  return recording_system_client::serialize_sync_batch(payload)->size();
}

MirrorRequestPlan plan(const std::vector<MirrorTableBatch>& tables, std::size_t budget,
                       std::size_t cap = MIRROR_REQUEST_BYTE_CAP) {
  auto planned =
      plan_mirror_batch_for_request_limit(tables, "user-1", "device-9", kDevice, cap, budget);
  if (!planned) throw std::runtime_error(planned.error());
  return std::move(*planned);
}

std::vector<std::int64_t> ids_of(const MirrorPendingBatch& batch) {
  std::vector<std::int64_t> ids;
  for (const auto& table : batch.tables) {
    for (const auto& planned : table.rows) ids.push_back(planned.key.local_id.value_or(-1));
  }
  return ids;
}

// ---- empty clicks -----------------------------------------------------------------------

TEST(IsEmptyClick, OnlyAnIntegerClickCountOfZeroOrLessOnAClick) {
  struct Case {
    const char* name;
    Json payload;
    bool empty;
  };
  const Case cases[] = {
      {"zero clicks", {{"event_type", "click"}, {"click_count", 0}}, true},
      {"negative clicks", {{"event_type", "click"}, {"click_count", -3}}, true},
      {"one click", {{"event_type", "click"}, {"click_count", 1}}, false},
      {"not a click", {{"event_type", "key"}, {"click_count", 0}}, false},
      {"event type in other case", {{"event_type", "Click"}, {"click_count", 0}}, false},
      {"count missing", {{"event_type", "click"}}, false},
      {"count null", {{"event_type", "click"}, {"click_count", nullptr}}, false},
      {"count with a fraction", {{"event_type", "click"}, {"click_count", 0.0}}, false},
      {"count as text", {{"event_type", "click"}, {"click_count", "0"}}, false},
      {"count above the signed range",
       {{"event_type", "click"}, {"click_count", std::numeric_limits<std::uint64_t>::max()}},
       false},
      {"parsed zero", Json::parse(R"({"event_type":"click","click_count":0})"), true},
      {"not an object", Json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_empty_click(c.payload), c.empty);
  }
}

// ---- planning -----------------------------------------------------------------------------

TEST(PlanMirrorBatch, RowBudgetLimitsTheRowsAndZeroCountsAsOne) {
  struct Case {
    std::size_t budget;
    std::size_t expected_rows;
  };
  const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {100, 3}};
  const std::vector<MirrorTableBatch> fetched = {table("frames", frames(3))};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    auto planned = plan(fetched, c.budget);
    auto* request = std::get_if<MirrorRequestBatch>(&planned);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->payload_tables.at("frames").size(), c.expected_rows);
    EXPECT_EQ(ids_of(request->batch).size(), c.expected_rows);
    // The size is that of the body actually holding these rows, not of all fetched rows.
    EXPECT_EQ(request->body_bytes, full_body_bytes(request->payload_tables));
  }
}

TEST(PlanMirrorBatch, RowsCarryTheOwnerAndTheBatchKeepsTheFetchedRows) {
  auto planned = plan({table("frames", {row(7, "x", true)})}, 10);
  auto& request = std::get<MirrorRequestBatch>(planned);
  const Json& sent = request.payload_tables.at("frames").at(0);
  EXPECT_EQ(sent["user_id"], "user-1");
  EXPECT_EQ(sent["device_id"], "device-9");
  EXPECT_EQ(sent["local_id"], 7);
  ASSERT_EQ(request.batch.tables.size(), 1U);
  EXPECT_TRUE(request.batch.tables[0].rows[0].is_retry);
  EXPECT_FALSE(request.batch.tables[0].rows[0].payload.contains("user_id"));
  EXPECT_TRUE(request.batch.missing_failed_keys.empty());
}

// A one-row request whose body is exactly `target` bytes long.
MirrorRow row_for_body_of(std::size_t target) {
  MirrorRow probe = row(1, "");
  MirrorTableRows tables{{"frames", {probe.payload_with_owner("user-1", "device-9")}}};
  const std::size_t base = full_body_bytes(tables);
  return row(1, std::string(target - base, 'a'));
}

TEST(PlanMirrorBatch, ABodyOfExactlyTheCapFitsAndOneByteMoreDoesNot) {
  {
    auto planned = plan({table("frames", {row_for_body_of(MIRROR_REQUEST_BYTE_CAP)})}, 5);
    auto* request = std::get_if<MirrorRequestBatch>(&planned);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->body_bytes, MIRROR_REQUEST_BYTE_CAP);
    EXPECT_EQ(full_body_bytes(request->payload_tables), MIRROR_REQUEST_BYTE_CAP);
  }
  {
    auto planned = plan({table("frames", {row_for_body_of(MIRROR_REQUEST_BYTE_CAP + 1)})}, 5);
    auto* oversized = std::get_if<MirrorOversized>(&planned);
    ASSERT_NE(oversized, nullptr);
    EXPECT_EQ(oversized->bytes, MIRROR_REQUEST_BYTE_CAP + 1);
    EXPECT_EQ(ids_of(oversized->batch), std::vector<std::int64_t>{1});
    EXPECT_EQ(oversized->batch.tables[0].table, "frames");
  }
}

TEST(PlanMirrorBatch, APlanIsAPrefixAndStopsAtTheFirstRowThatDoesNotFit) {
  // Two gaps fit; the large frame does not fit behind them, and the small frame after it is
  // not tried either.
  const std::vector<MirrorTableBatch> fetched = {
      table("recording_gaps", {row(1, "gap"), row(2, "gap")}),
      table("frames", {row(10, std::string(2'000, 'f')), row(11, "small")}),
  };
  auto planned = plan(fetched, 100, /*cap=*/1'000);
  auto& request = std::get<MirrorRequestBatch>(planned);
  EXPECT_EQ(ids_of(request.batch), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(request.batch.tables.size(), 1U);
  EXPECT_FALSE(request.payload_tables.contains("frames"));
  EXPECT_EQ(request.body_bytes, full_body_bytes(request.payload_tables));

  // Next round, the frame comes first and is set aside on its own.
  auto next =
      plan({table("frames", {row(10, std::string(2'000, 'f')), row(11, "small")})}, 100, 1'000);
  EXPECT_EQ(ids_of(std::get<MirrorOversized>(next).batch), std::vector<std::int64_t>{10});
}

TEST(PlanMirrorBatch, EmptyClicksArePlannedButNeverSentOrCounted) {
  const std::vector<MirrorTableBatch> fetched = {
      table("ui_events", {click(1), row(2, "key"), click(3, -1), row(4, "key")}),
  };
  auto planned = plan(fetched, 2);
  auto& request = std::get<MirrorRequestBatch>(planned);
  // Two sendable rows fill the budget of two; the clicks ride along.
  EXPECT_EQ(ids_of(request.batch), (std::vector<std::int64_t>{1, 2, 3, 4}));
  ASSERT_EQ(request.payload_tables.at("ui_events").size(), 2U);
  EXPECT_EQ(request.payload_tables.at("ui_events")[0]["local_id"], 2);
  EXPECT_EQ(request.body_bytes, full_body_bytes(request.payload_tables));
}

TEST(PlanMirrorBatch, ClicksAheadOfAnOversizedRowAreCommittedFirst) {
  const std::vector<MirrorTableBatch> fetched = {
      table("ui_events", {click(1), click(2), row(3, std::string(5'000, 'x'))}),
  };
  auto planned = plan(fetched, 10, 1'000);
  auto* clicks = std::get_if<MirrorClicksOnly>(&planned);
  ASSERT_NE(clicks, nullptr);
  EXPECT_EQ(ids_of(clicks->batch), (std::vector<std::int64_t>{1, 2}));

  // Clicks are only special in ui_events.
  auto elsewhere = plan({table("frames", {click(1)})}, 10);
  EXPECT_TRUE(std::holds_alternative<MirrorRequestBatch>(elsewhere));
}

TEST(PlanMirrorBatch, NothingFetchedIsNothingToSend) {
  EXPECT_TRUE(std::holds_alternative<MirrorNothingToSend>(plan({}, 10)));
  EXPECT_TRUE(std::holds_alternative<MirrorNothingToSend>(plan({table("frames", {})}, 10)));
}

// Random payloads of every JSON kind, text with escapes, multi-byte and invalid UTF-8:
// the added-up size must equal the length of the body written whole.
Json random_value(std::mt19937& random, int depth) {
  std::uniform_int_distribution<int> kind(0, depth > 2 ? 5 : 7);
  static const std::vector<std::string> texts = {"",
                                                 "plain",
                                                 "quote \" and \\ backslash",
                                                 "tab\tnew\nline",
                                                 "\x01\x1f control",
                                                 "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
                                                 "broken \xff\xfe utf8",
                                                 "</script>"};
  switch (kind(random)) {
    case 0:
      return nullptr;
    case 1:
      return std::uniform_int_distribution<int>(0, 1)(random) == 1;
    case 2:
      return std::uniform_int_distribution<std::int64_t>(
          std::numeric_limits<std::int64_t>::min(),
          std::numeric_limits<std::int64_t>::max())(random);
    case 3:
      return std::uniform_real_distribution<double>(-1e9, 1e9)(random);
    case 4:
    case 5: {
      std::string text =
          texts[std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(random)];
      text += std::string(std::uniform_int_distribution<std::size_t>(0, 300)(random), 'z');
      return text;
    }
    case 6: {
      Json array = Json::array();
      for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i)
        array.push_back(random_value(random, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      for (int i = std::uniform_int_distribution<int>(0, 3)(random); i > 0; --i)
        object["k" + std::to_string(i) + texts[5]] = random_value(random, depth + 1);
      return object;
    }
  }
}

TEST(PlanMirrorBatch, AddedUpSizeEqualsTheWholeBodyOnRandomRows) {
  std::mt19937 random(20240611);
  const char* names[] = {"recording_gaps", "frames", "ui_events"};
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    std::vector<MirrorTableBatch> fetched;
    std::int64_t id = 0;
    for (const char* name : names) {
      MirrorTableBatch batch{name, {}};
      for (int i = std::uniform_int_distribution<int>(0, 12)(random); i > 0; --i) {
        MirrorRow fetched_row = row(++id);
        for (int field = 0; field < 6; ++field) {
          fetched_row.payload["f" + std::to_string(field)] = random_value(random, 0);
        }
        batch.rows.push_back(std::move(fetched_row));
      }
      fetched.push_back(std::move(batch));
    }
    const std::size_t budget = std::uniform_int_distribution<std::size_t>(0, 40)(random);
    const std::size_t cap = std::uniform_int_distribution<std::size_t>(500, 30'000)(random);
    auto planned = plan(fetched, budget, cap);
    if (auto* request = std::get_if<MirrorRequestBatch>(&planned)) {
      EXPECT_EQ(request->body_bytes, full_body_bytes(request->payload_tables));
      EXPECT_LE(request->body_bytes, cap);
    } else if (auto* oversized = std::get_if<MirrorOversized>(&planned)) {
      const auto& alone = oversized->batch.tables[0];
      MirrorTableRows tables{
          {alone.table, {alone.rows[0].payload_with_owner("user-1", "device-9")}}};
      EXPECT_EQ(oversized->bytes, full_body_bytes(tables));
      EXPECT_GT(oversized->bytes, cap);
    }
  }
}

// ---- quarantine -----------------------------------------------------------------------------

TEST(OversizedMirrorProcessedTables, RejectsEveryRowWithItsSize) {
  MirrorPendingBatch batch;
  batch.tables = {table("frames", {row(4)})};
  auto verdicts = oversized_mirror_processed_tables(batch, 1'000'000, MIRROR_REQUEST_BYTE_CAP);
  ASSERT_EQ(verdicts.size(), 1U);
  const auto& verdict = verdicts.at("frames");
  EXPECT_EQ(verdict.accepted, 0U);
  ASSERT_EQ(verdict.rejected.size(), 1U);
  EXPECT_EQ(verdict.rejected[0].key, id_key(4));
  EXPECT_EQ(verdict.rejected[0].error,
            "Mirror row would serialize to 1000000 bytes, above the 921600 byte sync request cap");

  // Applied, the row becomes a failure at attempt 1 and the cursor passes it.
  PersistedSyncState state;
  ASSERT_TRUE(apply_mirror_sync_response(state, batch.tables, verdicts).has_value());
  ASSERT_EQ(state.mirror_failed_rows.at("frames").size(), 1U);
  EXPECT_EQ(state.mirror_failed_rows.at("frames")[0].attempts, 1U);
  EXPECT_EQ(state.mirror_cursors.at("frames"), (MirrorCursorState{4, 0}));
  EXPECT_EQ(state.mirror_rows_synced, 0U);
}

// ---- verdicts --------------------------------------------------------------------------------

MirrorTableSyncResult verdict(std::uint64_t accepted, std::vector<std::int64_t> rejected_ids = {},
                              const char* error = "bad row") {
  MirrorTableSyncResult result;
  result.accepted = accepted;
  for (auto id : rejected_ids) result.rejected.push_back(MirrorRejectedRow{id_key(id), error});
  return result;
}

TEST(ApplyMirrorSyncResponse, AcceptedCountIsCheckedAgainstTheCandidates) {
  struct Case {
    const char* name;
    std::uint64_t accepted;
    const char* error;  // nullptr: applied
  };
  const Case cases[] = {
      {"exactly the candidates", 8, nullptr},
      {"fewer than the candidates", 7,
       "Workspace confirmed 7 accepted frames rows but sync batch contained 8 accepted candidates"},
      {"more than sent is allowed and counted", 12, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedSyncState state;
    state.mirror_rows_synced = 5;
    const PersistedSyncState before = state;
    const std::vector<MirrorTableBatch> planned = {table("frames", frames(10))};
    auto applied =
        apply_mirror_sync_response(state, planned, {{"frames", verdict(c.accepted, {3, 4})}});
    if (c.error != nullptr) {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error(), c.error);
      EXPECT_EQ(state, before);
      continue;
    }
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(state.mirror_rows_synced, 5U + c.accepted);
    EXPECT_EQ(state.mirror_cursors.at("frames"), (MirrorCursorState{10, 0}));
    const auto& failures = state.mirror_failed_rows.at("frames");
    ASSERT_EQ(failures.size(), 2U);
    EXPECT_EQ(failures[0], (MirrorFailedRow{id_key(3), 1, "bad row"}));
    EXPECT_EQ(failures[1], (MirrorFailedRow{id_key(4), 1, "bad row"}));
  }
}

TEST(ApplyMirrorSyncResponse, RetriesKeepTheCursorAndCountAttempts) {
  PersistedSyncState state;
  state.mirror_cursors["frames"] = {20, 0};
  state.mirror_failed_rows["frames"] = {{id_key(5), 2, "old"}, {id_key(6), 1, "old"}};
  const std::vector<MirrorTableBatch> planned = {
      table("frames", {row(5, "", true), row(6, "", true), row(21), row(22)})};
  // 5 rejected again, 6 accepted now, 21 rejected, 22 accepted.
  ASSERT_TRUE(
      apply_mirror_sync_response(state, planned, {{"frames", verdict(2, {5, 21}, "still bad")}})
          .has_value());
  EXPECT_EQ(state.mirror_cursors.at("frames"), (MirrorCursorState{22, 0}));
  const auto& failures = state.mirror_failed_rows.at("frames");
  ASSERT_EQ(failures.size(), 2U);
  EXPECT_EQ(failures[0], (MirrorFailedRow{id_key(5), 3, "still bad"}));
  EXPECT_EQ(failures[1], (MirrorFailedRow{id_key(21), 1, "still bad"}));

  // A rejected retry on its own does not move the cursor, even if it lies above it.
  PersistedSyncState behind;
  behind.mirror_failed_rows["frames"] = {
      {id_key(30), std::numeric_limits<std::uint32_t>::max(), {}}};
  ASSERT_TRUE(apply_mirror_sync_response(behind, std::vector{table("frames", {row(30, "", true)})},
                                         {{"frames", verdict(0, {30})}})
                  .has_value());
  EXPECT_FALSE(behind.mirror_cursors.contains("frames"));
  // Attempts saturate.
  EXPECT_EQ(behind.mirror_failed_rows.at("frames")[0].attempts,
            std::numeric_limits<std::uint32_t>::max());
}

TEST(ApplyMirrorSyncResponse, CursorIsTheLexicographicMaximum) {
  PersistedSyncState state;
  state.mirror_cursors["memories"] = {10, 99};
  const std::vector<MirrorTableBatch> planned = {
      table("memories", {row(10, "", false, 50), row(12, "", false, 3), row(12, "", false, 7)})};
  // Keys are equal for the last two, which the cursor does not care about.
  ASSERT_TRUE(apply_mirror_sync_response(state, planned, {{"memories", verdict(3)}}).has_value());
  EXPECT_EQ(state.mirror_cursors.at("memories"), (MirrorCursorState{12, 7}));

  PersistedSyncState ahead;
  ahead.mirror_cursors["memories"] = {13, 0};
  ASSERT_TRUE(apply_mirror_sync_response(ahead, planned, {{"memories", verdict(3)}}).has_value());
  EXPECT_EQ(ahead.mirror_cursors.at("memories"), (MirrorCursorState{13, 0}));
}

TEST(ApplyMirrorSyncResponse, KeyTrackedTablesRecordSyncedKeysOnceAndHaveNoCursor) {
  PersistedSyncState state;
  state.mirror_synced_row_keys["audio_tags"] = {tag_row(1, 1).key};
  state.mirror_failed_rows["audio_tags"] = {{tag_row(2, 1).key, 1, "x"}};
  const std::vector<MirrorTableBatch> planned = {
      table("audio_tags", {tag_row(1, 1), tag_row(2, 1), tag_row(3, 1)})};
  MirrorTableSyncResult result;
  result.accepted = 2;
  result.rejected = {MirrorRejectedRow{tag_row(3, 1).key, "nope"}};
  ASSERT_TRUE(apply_mirror_sync_response(state, planned, {{"audio_tags", result}}).has_value());
  EXPECT_EQ(state.mirror_synced_row_keys.at("audio_tags"),
            (std::vector<MirrorRowKey>{tag_row(1, 1).key, tag_row(2, 1).key}));
  EXPECT_FALSE(state.mirror_cursors.contains("audio_tags"));
  ASSERT_EQ(state.mirror_failed_rows.at("audio_tags").size(), 1U);
  EXPECT_EQ(state.mirror_failed_rows.at("audio_tags")[0].key, tag_row(3, 1).key);
}

TEST(ApplyMirrorSyncResponse, EmptyClicksAreCommittedButNotCandidates) {
  PersistedSyncState state;
  state.mirror_failed_rows["ui_events"] = {{id_key(1), 1, "x"}, {id_key(1), 2, "dup"}};
  const std::vector<MirrorTableBatch> planned = {table("ui_events", {click(1), row(2), click(3)})};
  ASSERT_TRUE(apply_mirror_sync_response(state, planned, {{"ui_events", verdict(1)}}).has_value());
  EXPECT_EQ(state.mirror_cursors.at("ui_events"), (MirrorCursorState{3, 0}));
  // Every failure with the click's key went, and with it the table's entry.
  EXPECT_FALSE(state.mirror_failed_rows.contains("ui_events"));
  EXPECT_EQ(state.mirror_rows_synced, 1U);
}

TEST(ApplyMirrorSyncResponse, AFailingTableLeavesEarlierTablesApplied) {
  struct Case {
    const char* name;
    std::vector<MirrorTableBatch> planned;
    MirrorVerdicts verdicts;
    const char* error;
  };
  const Case cases[] = {
      {"a table outside the catalogue",
       {table("recording_gaps", {row(1)}), table("photos", {row(1)}), table("frames", {row(1)})},
       {{"recording_gaps", verdict(1)}, {"photos", verdict(1)}, {"frames", verdict(1)}},
       "Unsupported mirror table photos"},
      {"no verdict for a planned table, clicks counted in its rows",
       {table("recording_gaps", {row(1)}), table("ui_events", {click(1), row(2)}),
        table("frames", {row(1)})},
       {{"recording_gaps", verdict(1)}, {"frames", verdict(1)}},
       "Workspace sync response missing processed_tables.ui_events confirmation for 2 rows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedSyncState state;
    auto applied = apply_mirror_sync_response(state, c.planned, c.verdicts);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_EQ(state.mirror_cursors.at("recording_gaps"), (MirrorCursorState{1, 0}));
    EXPECT_FALSE(state.mirror_cursors.contains("frames"));
    EXPECT_FALSE(state.mirror_cursors.contains("ui_events"));
    EXPECT_EQ(state.mirror_rows_synced, 1U);
  }
}

TEST(ApplyMirrorSyncResponse, UnplannedVerdictsAndUnknownRejectionsAreIgnored) {
  PersistedSyncState state;
  state.mirror_rows_synced = std::numeric_limits<std::uint64_t>::max() - 1;
  const std::vector<MirrorTableBatch> planned = {table("frames", {row(1)}), table("memories", {})};
  MirrorVerdicts verdicts = {{"frames", verdict(5, {99})}, {"elements", verdict(50, {1})}};
  ASSERT_TRUE(apply_mirror_sync_response(state, planned, verdicts).has_value());
  EXPECT_TRUE(state.mirror_failed_rows.empty());
  EXPECT_FALSE(state.mirror_cursors.contains("elements"));
  EXPECT_EQ(state.mirror_rows_synced, std::numeric_limits<std::uint64_t>::max());
}

TEST(ApplyMirrorSyncResponse, ManyRecordedFailuresKeepTheirOrderAndCounts) {
  // A long list is edited through its index: the same result as the list rules, in order.
  PersistedSyncState state;
  auto& failures = state.mirror_failed_rows["frames"];
  for (std::int64_t id = 1; id <= 20'000; ++id) failures.push_back({id_key(id), 1, "x"});
  std::vector<MirrorRow> retried;
  for (std::int64_t id = 2; id <= 20'000; id += 2) retried.push_back(row(id, "", true));
  retried.push_back(row(1, "", true));
  ASSERT_TRUE(apply_mirror_sync_response(state, std::vector{table("frames", retried)},
                                         {{"frames", verdict(10'000, {1})}})
                  .has_value());
  const auto& left = state.mirror_failed_rows.at("frames");
  ASSERT_EQ(left.size(), 10'000U);
  EXPECT_EQ(left[0], (MirrorFailedRow{id_key(1), 2, "bad row"}));
  EXPECT_EQ(left[1].key, id_key(3));
  EXPECT_EQ(left.back().key, id_key(19'999));
}

// ---- failed-row bookkeeping -------------------------------------------------------------

TEST(PruneMissingMirrorFailures, RemovesVanishedRowsOnly) {
  PersistedSyncState state;
  state.mirror_failed_rows["frames"] = {{id_key(1), 1, {}}, {id_key(2), 1, {}}};
  state.mirror_failed_rows["ui_events"] = {{id_key(7), 1, {}}};
  state.mirror_failed_rows["memories"] = {{id_key(3), 1, {}}};
  prune_missing_mirror_failures(state, {{"frames", {id_key(2)}},
                                        {"ui_events", {id_key(7)}},
                                        {"memories", {}},
                                        {"tags", {id_key(1)}}});
  EXPECT_EQ(state.mirror_failed_rows.at("frames"),
            (std::vector<MirrorFailedRow>{{id_key(1), 1, {}}}));
  EXPECT_FALSE(state.mirror_failed_rows.contains("ui_events"));
  EXPECT_EQ(state.mirror_failed_rows.at("memories").size(), 1U);
  EXPECT_FALSE(state.mirror_failed_rows.contains("tags"));
}

TEST(RetriedMirrorFailures, EachFailureIsTriedOncePerRun) {
  RetriedMirrorKeys retried;
  remember_retried_mirror_failures(
      std::vector{table("frames", {row(1, "", true), row(9)}), table("ui_events", {row(9)})},
      retried);
  EXPECT_EQ(retried.at("frames"), (std::unordered_set<MirrorRowKey>{id_key(1)}));
  EXPECT_FALSE(retried.contains("ui_events"));

  mirror::MirrorFailedRows failed = {
      {"frames", {{id_key(1), 1, {}}, {id_key(2), 1, {}}}},
      {"ui_events", {{id_key(1), 1, {}}}},
      {"memories", {}},
  };
  filter_retried_mirror_failures(failed, retried);
  EXPECT_EQ(failed.at("frames"), (std::vector<MirrorFailedRow>{{id_key(2), 1, {}}}));
  EXPECT_EQ(failed.at("ui_events").size(), 1U);
  EXPECT_FALSE(failed.contains("memories"));

  remember_retried_mirror_failures(std::vector{table("frames", {row(2, "", true)})}, retried);
  filter_retried_mirror_failures(failed, retried);
  EXPECT_FALSE(failed.contains("frames"));
}

}  // namespace
}  // namespace framewell::sync::engine
