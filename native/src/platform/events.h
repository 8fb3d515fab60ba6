// Events pushed from the native side to the page (every window of it), such as
// "sync-auth-expired". Senders hold an EventSink and never learn whether the page got the
// event: a page that is gone or not loaded yet simply misses it.
#pragma once

#include <string_view>

#include "base/text/json.h"

namespace framewell::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one named event with its payload (JSON null when the event carries none).
  // Must not throw; a delivery failure is dropped.
  virtual void emit(std::string_view name, const json::Json& payload) = 0;
};

}  // namespace framewell::platform
