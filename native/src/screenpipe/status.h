// The engine's state as the worker sees it, and its two written forms: the JSON the page
// receives ("Running", {"Error":"..."}) and the debug form of the status-change log line.
#pragma once

#include <string>

#include "base/json.h"

namespace framewell::screenpipe {

struct RuvuzepipeStatus {
  // Preparing belongs to the vocabulary shared with the page; nothing here sets it.
  enum class Kind { Stopped, Preparing, Starting, Running, Stopping, Error };

  Kind kind = Kind::Stopped;
  // Only for Error: the text meant for the user.
  std::string message;

  static RuvuzepipeStatus stopped() { return {Kind::Stopped, {}}; }
  static RuvuzepipeStatus starting() { return {Kind::Starting, {}}; }
  static RuvuzepipeStatus running() { return {Kind::Running, {}}; }
  static RuvuzepipeStatus stopping() { return {Kind::Stopping, {}}; }
  static RuvuzepipeStatus error(std::string message) { return {Kind::Error, std::move(message)}; }

  friend bool operator==(const RuvuzepipeStatus&, const RuvuzepipeStatus&) = default;
};

// The variant name, or {"Error": message}.
json::Json to_json_value(const RuvuzepipeStatus& status);
// "Running", or Error("message") with the message quoted and escaped.
std::string debug_form(const RuvuzepipeStatus& status);

}  // namespace framewell::screenpipe
