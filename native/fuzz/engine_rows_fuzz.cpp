// Values the capture engine keeps in its database, read as the sync passes read them: a
// speaker's metadata text, and a mirrored column's value through each cast the mirror
// selects it with (the text bound as text and as a blob), each written again as the server
// gets it.
#include <sqlite3.h>

#include "base/text/json.h"
#include "fuzz_input.h"
#include "sqlite/connection.h"
#include "sync/mirror/rows.h"
#include "sync/types/capture_rows.h"

namespace {

namespace mirror = framewell::sync::mirror;
namespace sqlite = framewell::sqlite;

const sqlite::Connection& database() {
  static const sqlite::Connection connection = std::move(
      *sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 0));
  return connection;
}

void read_mirror_values(std::string_view text, bool as_blob) {
  auto row = database().prepare(
      "SELECT CAST(?1 AS INTEGER), CAST(?1 AS TEXT), CAST(?1 AS REAL), CAST(?1 AS TEXT), "
      "CAST(?1 AS TEXT), CAST(?1 AS INTEGER), ?1");
  if (!row) return;
  if (!(as_blob ? row->bind_blob(1, text) : row->bind_text(1, text))) return;
  auto ready = row->step();
  if (!ready || !*ready) return;
  using Kind = mirror::MirrorValueKind;
  constexpr Kind kKinds[] = {Kind::Integer, Kind::IntegerHash, Kind::Real, Kind::Text,
                             Kind::Json,    Kind::Bool,        Kind::Json};
  for (int index = 0; index < 7; ++index) {
    if (auto value = mirror::read_mirror_value(*row, index, kKinds[index])) {
      if (kKinds[index] == Kind::Json && !value->is_null()) {
        framewell::fuzz::require_within_nesting(text);
      }
      (void)framewell::json::dump_compact(*value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace types = framewell::sync::types;
  const auto text = framewell::fuzz::as_text(data, size);
  types::LocalSpeaker speaker;
  speaker.id = 1;
  speaker.metadata = std::string(text);
  const auto row = types::SupabaseSpeaker::from_local(speaker, "user", "device");
  if (!row.metadata.is_null()) framewell::fuzz::require_within_nesting(text);
  (void)framewell::json::dump_compact(types::to_json(row));
  read_mirror_values(text, false);
  read_mirror_values(text, true);
  return 0;
}
