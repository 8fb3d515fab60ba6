#include "observability/log.h"

#include <atomic>
#include <string>

#include "base/standard_error.h"
#include "observability/line_text.h"

namespace framewell::observability {
namespace {

// What the process logs before the shell has wired its outputs: enough to see a failure
// at start-up without drowning a test run in debug records.
class StandardErrorDispatcher final : public Dispatcher {
 public:
  bool enabled(Level level, std::string_view) const override { return level <= Level::Info; }
  void log(const Record& record) override {
    if (!enabled(record.level, record.target)) return;
    // One write per line, so lines from several threads do not interleave.
    std::string line = fmt::format("[{}] [{}] {}\n", escape_controls(record.target),
                                   level_name(record.level), escape_controls(record.message));
    standard_error::write_escaped_line(line);
  }
  void flush() override { standard_error::flush(); }
};

// Never destroyed: threads that log while the process exits must still find a dispatcher.
std::atomic<std::shared_ptr<Dispatcher>>& current() {
  static auto* slot =
      new std::atomic<std::shared_ptr<Dispatcher>>(std::make_shared<StandardErrorDispatcher>());
  return *slot;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

bool install_dispatcher(std::shared_ptr<Dispatcher> dispatcher) {
  static std::atomic<bool> installed{false};
  if (!dispatcher || installed.exchange(true)) return false;
  set_dispatcher(std::move(dispatcher));
  return true;
}

void set_dispatcher(std::shared_ptr<Dispatcher> dispatcher) {
  if (!dispatcher) dispatcher = std::make_shared<StandardErrorDispatcher>();
  current().store(std::move(dispatcher));
}

std::shared_ptr<Dispatcher> dispatcher() {
  return current().load();
}

bool enabled(Level level, std::string_view target) {
  return current().load()->enabled(level, target);
}

void log(Level level, std::string_view target, std::string_view message) {
  auto output = current().load();
  if (!output->enabled(level, target)) return;
  output->log(Record{level, target, message});
}

void flush() {
  current().load()->flush();
}

}  // namespace framewell::observability
