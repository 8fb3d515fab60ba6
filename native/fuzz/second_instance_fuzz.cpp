// The message a second start of the program hands the running one: the links it was given,
// handled as the running program handles them (stored, told to the page, the window raised).
#include <memory>

#include "commands/workspace_clock_in.h"
#include "fuzz_input.h"
#include "platform/events.h"
#include "platform/window.h"
#include "run_deep_link.h"

namespace {

namespace platform = framewell::platform;

class DroppedEvents : public platform::EventSink {
 public:
  void emit(std::string_view, const framewell::json::Json& payload) override {
    (void)framewell::json::dump_compact(payload);
  }
};

class QuietWindow : public platform::Window {
 public:
  framewell::Result<void> show() override { return {}; }
  framewell::Result<void> set_focus() override { return {}; }
};

class OneWindow : public platform::Windows {
 public:
  std::shared_ptr<platform::Window> get_window(std::string_view) override {
    return std::make_shared<QuietWindow>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  framewell::commands::workspace::WorkspaceClockIn pending;
  DroppedEvents events;
  OneWindow windows;
  framewell::run::on_deep_link({pending, events, windows}, framewell::fuzz::as_text(data, size));
  (void)pending.take();
  return 0;
}
