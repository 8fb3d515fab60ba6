// The rows that table mirroring fetches, and the records that carry them from the query
// layer to the rounds, the request planner, the input-event checkpoints and the statistics.
// Also the rules that turn one SQLite value into its JSON form and give a row its identity
// and cursor, so every reader of the catalogue converts values the same way.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "sqlite/connection.h"
#include "sync/mirror/catalogue.h"
#include "sync/types/mirror_records.h"

namespace framewell::sync::mirror {

struct MirrorRow {
  types::MirrorRowKey key;
  // One entry per catalogue column, keyed by payload key, keys in ascending byte order.
  json::Json payload;
  std::int64_t cursor = 0;
  std::int64_t secondary = 0;
  // Fetched again because the row is recorded as failed.
  bool is_retry = false;

  // A copy of the payload stamped with the owner: "user_id" and then "device_id" are set
  // (replacing entries of that name). A payload that is not an object is returned as is.
  json::Json payload_with_owner(std::string_view user_id, std::string_view device_id) const;
};

struct MirrorTableBatch {
  std::string table;
  std::vector<MirrorRow> rows;  // in query order
};

// One table's fetch.
struct TablePendingRows {
  std::vector<MirrorRow> rows;
  // Recorded failed rows whose source row is gone or cannot be addressed; the caller
  // forgets them.
  std::vector<types::MirrorRowKey> missing_failed_keys;
};

// A fetch over several tables.
struct MirrorPendingBatch {
  std::vector<MirrorTableBatch> tables;  // only tables with rows, in catalogue order
  std::map<std::string, std::vector<types::MirrorRowKey>> missing_failed_keys;
};

struct MirrorCounts {
  std::uint64_t pending_rows = 0;
  std::uint64_t failed_rows = 0;

  friend bool operator==(const MirrorCounts&, const MirrorCounts&) = default;
};

// The canonical decimal text of a signed 64-bit integer written as `text` (white space
// around it allowed, one optional sign, digits only, no overflow): "  +0042 " gives "42".
std::optional<std::string> canonical_integer_hash(std::string_view text);

// The JSON value of result column `index` of the current row, which was selected through
// the cast of `kind`. Invalid UTF-8 in text becomes U+FFFD. Fails only when the value is
// not of the cast's storage class.
Result<json::Json> read_mirror_value(const sqlite::Statement& row, int index, MirrorValueKind kind);

// The key a row of `table_entry` gets from its payload, or "Mirror row for {} is missing local
// identity" when one of the key kind's ids is null.
Result<types::MirrorRowKey> mirror_row_key(const MirrorTableSpec& table_entry,
                                           const json::Json& payload);

// The cursor pair a key gives by its table's key kind: the composite kinds give their two
// ids, the others their one id and 0.
std::pair<std::int64_t, std::int64_t> cursor_pair_of(MirrorKeyKind kind,
                                                     const types::MirrorRowKey& key);

}  // namespace framewell::sync::mirror
