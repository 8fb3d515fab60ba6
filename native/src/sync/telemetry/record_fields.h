// Reading a record of the telemetry files field by field, keeping the first failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::sync::telemetry {

// Collects the first failure of a record's fields.
class RecordFields {
 public:
  explicit RecordFields(const json::Json& object) : object_(object) {}

  template <typename T>
  void required(std::string_view name, json::FieldReader<T> reader, T& target) {
    if (error_) return;
    auto value = json::required(object_, name, reader);
    if (!value) {
      error_ = std::move(value.error());
      return;
    }
    target = std::move(*value);
  }
  template <typename T>
  void optional(std::string_view name, json::FieldReader<T> reader, std::optional<T>& target) {
    if (error_) return;
    auto value = json::optional(object_, name, reader);
    if (!value) {
      error_ = std::move(value.error());
      return;
    }
    target = std::move(*value);
  }
  // A missing key keeps `target` as it is; null is refused.
  template <typename T>
  void defaulted(std::string_view name, json::FieldReader<T> reader, T& target) {
    if (error_ || !object_.contains(name)) return;
    required(name, reader, target);
  }
  Result<void> result() {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  const json::Json& object_;
  std::optional<std::string> error_;
};

}  // namespace framewell::sync::telemetry
