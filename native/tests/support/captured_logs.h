// Captures every log record (all levels, all targets) while it lives, so a test can look
// for a record, or prove that a secret never reached the log. Puts the previous dispatcher
// back when it ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_logs/scope.h"
#include "observability/log.h"

namespace framewell::support {

struct CapturedRecord {
  observability::Level level;
  std::string target;
  std::string message;
  // The log scope in force when the record was written.
  cloud_logs::Scope scope;
};

class CapturedLogs {
 public:
  CapturedLogs() : previous_(observability::dispatcher()) { observability::set_dispatcher(sink_); }
  ~CapturedLogs() { observability::set_dispatcher(previous_); }
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  std::vector<CapturedRecord> records() const { return sink_->records(); }

  // Every target and message, one record a line.
  std::string all_text() const {
    std::string text;
    for (const auto& record : records()) {
      text += record.target + " " + record.message + "\n";
    }
    return text;
  }

 private:
  class Sink final : public observability::Dispatcher {
   public:
    bool enabled(observability::Level, std::string_view) const override { return true; }
    void log(const observability::Record& record) override {
      // Read before the lock: the scope is the writing thread's.
      cloud_logs::Scope scope = cloud_logs::current_scope();
      std::lock_guard lock(mutex_);
      records_.push_back({record.level, std::string(record.target), std::string(record.message),
                          std::move(scope)});
    }
    std::vector<CapturedRecord> records() const {
      std::lock_guard lock(mutex_);
      return records_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
  };

  std::shared_ptr<observability::Dispatcher> previous_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace framewell::support
