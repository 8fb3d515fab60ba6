// The engine's state as the worker sees it, and its two written forms: the JSON the page
// receives ("Running", {"Error":"..."}) and the debug form of the status-change log line.
#pragma once

#include <cstdint>
#include <string>

#include "base/text/json.h"

namespace framewell::screenpipe {

struct Status {
  // Preparing belongs to the vocabulary shared with the page; nothing here sets it.
  enum class Kind { Stopped, Preparing, Starting, Running, Stopping, Error };

  Kind kind = Kind::Stopped;
  // Only for Error: the text meant for the user.
  std::string message;

  static Status stopped() { return {Kind::Stopped, {}}; }
  static Status starting() { return {Kind::Starting, {}}; }
  static Status running() { return {Kind::Running, {}}; }
  static Status stopping() { return {Kind::Stopping, {}}; }
  static Status error(std::string message) { return {Kind::Error, std::move(message)}; }

  friend bool operator==(const Status&, const Status&) = default;
};

// A status with its place in the order of the supervisor's status changes: each stored status
// takes the next number, so whoever hears statuses late or out of order (an event overtaken by
// a query's answer, or the other way round) keeps the one with the highest number.
struct SequencedStatus {
  Status status;
  std::uint64_t sequence = 0;

  friend bool operator==(const SequencedStatus&, const SequencedStatus&) = default;
};

// The variant name, or {"Error": message}.
json::Json to_json_value(const Status& status);
// {"status": <the status as above>, "sequence": n}.
json::Json to_json_value(const SequencedStatus& status);
// "Running", or Error("message") with the message quoted and escaped.
std::string debug_form(const Status& status);

}  // namespace framewell::screenpipe
