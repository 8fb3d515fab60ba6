#include "screenpipe/status.h"

#include <string_view>

namespace framewell::screenpipe {

namespace {

std::string_view variant_name(Status::Kind kind) {
  switch (kind) {
    case Status::Kind::Stopped:
      return "Stopped";
    case Status::Kind::Preparing:
      return "Preparing";
    case Status::Kind::Starting:
      return "Starting";
    case Status::Kind::Running:
      return "Running";
    case Status::Kind::Stopping:
      return "Stopping";
    case Status::Kind::Error:
      return "Error";
  }
  return "Error";
}

}  // namespace

json::Json to_json_value(const Status& status) {
  if (status.kind == Status::Kind::Error) return json::Json{{"Error", status.message}};
  return json::Json(variant_name(status.kind));
}

json::Json to_json_value(const SequencedStatus& status) {
  return json::Json{{"status", to_json_value(status.status)}, {"sequence", status.sequence}};
}

std::string debug_form(const Status& status) {
  if (status.kind == Status::Kind::Error) {
    return "Error(" + json::debug_quoted(status.message) + ")";
  }
  return std::string(variant_name(status.kind));
}

}  // namespace framewell::screenpipe
