#include "screenpipe/status.h"

#include <string_view>

namespace framewell::screenpipe {

namespace {

std::string_view variant_name(RuvuzepipeStatus::Kind kind) {
  switch (kind) {
    case RuvuzepipeStatus::Kind::Stopped:
      return "Stopped";
    case RuvuzepipeStatus::Kind::Preparing:
      return "Preparing";
    case RuvuzepipeStatus::Kind::Starting:
      return "Starting";
    case RuvuzepipeStatus::Kind::Running:
      return "Running";
    case RuvuzepipeStatus::Kind::Stopping:
      return "Stopping";
    case RuvuzepipeStatus::Kind::Error:
      return "Error";
  }
  return "Error";
}

}  // namespace

json::Json to_json_value(const RuvuzepipeStatus& status) {
  if (status.kind == RuvuzepipeStatus::Kind::Error) return json::Json{{"Error", status.message}};
  return json::Json(variant_name(status.kind));
}

std::string debug_form(const RuvuzepipeStatus& status) {
  if (status.kind == RuvuzepipeStatus::Kind::Error) {
    return "Error(" + json::debug_quoted(status.message) + ")";
  }
  return std::string(variant_name(status.kind));
}

}  // namespace framewell::screenpipe
