// The logging facade every module writes through: a record is a target (the module path,
// such as "framewell_poc_lib::sync::engine"), a level and a message. One process-wide
// dispatcher receives every record; the application shell swaps in its outputs (console,
// file log, cloud sink) at start-up. Until then records of level INFO and above go to
// standard error, one line each.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace framewell::observability {

// Most severe first, so `level <= threshold` reads "at least as severe as".
enum class Level { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// An output of the logger. `log` and `enabled` are called from any thread, often from
// several at once, and must never throw.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Lets a caller skip formatting a record nobody would keep.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() {}
};

// Masks what must never leave the process in clear (remembered secrets, credential
// patterns) in a message, before an output writes or sends it.
using Redact = std::function<std::string(std::string_view)>;

// Installs the process-wide logger once: false, with `dispatcher` discarded and nothing
// changed, when one was installed before.
bool install_dispatcher(std::shared_ptr<Dispatcher> dispatcher);

// Replaces the process-wide dispatcher; null brings back the standard-error default.
// Records already being dispatched finish on the dispatcher they started with.
void set_dispatcher(std::shared_ptr<Dispatcher> dispatcher);
std::shared_ptr<Dispatcher> dispatcher();

bool enabled(Level level, std::string_view target);
void log(Level level, std::string_view target, std::string_view message);
void flush();

// Formats only when the dispatcher wants the record.
template <typename... Args>
void logf(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!enabled(level, target)) return;
  log(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace framewell::observability
