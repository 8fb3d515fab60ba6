// A cloud-log event as the delivery queue finds it in its database (another version, or a
// damaged disk, may have written any text there): batched for sending, then acknowledged.
// A text the queue's event id index refuses (an id stored before) is stored with that index
// gone, as a damaged or older database may hold it. The row is stamped now: an older one
// would leave by the queue's age limit before the batch ever read it.
#include "base/text/json.h"
#include "cloud_logs/delivery/queue.h"
#include "fuzz_input.h"
#include "scratch_home.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cloud_logs = framewell::cloud_logs;
  const auto payload = framewell::fuzz::as_text(data, size);
  const auto& home = framewell::fuzz::ScratchHome::get();
  {
    auto queue = cloud_logs::Queue::open(home.path() / "logs" / "queue.sqlite3");
    if (queue) {
      const auto insert = [&] {
        auto row = queue->connection().prepare(
            "INSERT INTO events(owner, endpoint, created_at, payload) "
            "VALUES('', '', unixepoch('now'), ?1)");
        return row && row->bind_text(1, payload) && row->step();
      };
      if (!insert()) {
        (void)queue->connection().execute_batch("DROP INDEX IF EXISTS events_event_id");
        (void)insert();
      }
      if (auto batch = queue->batch("user", "https://workspace.example")) {
        if (!(*batch)["events"].empty()) framewell::fuzz::require_within_nesting(payload);
        (void)framewell::json::dump_compact(*batch);
        const std::string accepted[] = {"00000000-0000-4000-8000-000000000000"};
        (void)queue->acknowledge(*batch, accepted);
      }
    }
  }
  home.clear();
  return 0;
}
