/*
 * Checks the logging facade through the process-wide dispatcher: what reaches an output, what is
 * dropped before it is formatted, and what null restores. The fixture installs a recording output
 * with an Info threshold, the log calls pass through the facade to it, and the tests read its list
 * back. Since the dispatcher is shared by the whole process, the default is put back at the end of
 * each test.
 */
#include "observability/log.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace log_test {
// Counts how often fmt turns it into text, to show when a record was formatted.
struct CountsFormatting {
  // Points at the test's own counter, so copies of this value made on the way to fmt still add to
  // one total.
  int* count;
};
}  // namespace log_test

template <>
struct fmt::formatter<log_test::CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(const log_test::CountsFormatting& value, format_context& context) const {
    ++*value.count;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

namespace framewell::observability {
namespace {

// Owns its text, because a Record holds views and the message logf formats is a temporary that
// ends with the call.
struct Captured {
  Level level;
  std::string target;
  std::string message;
};

class RecordingDispatcher final : public Dispatcher {
 public:
  explicit RecordingDispatcher(Level threshold) : threshold_(threshold) {}
  // With a threshold of Info (3), Error (1), Warn (2) and Info pass, while Debug (4) and Trace (5)
  // are refused.
  bool enabled(Level level, std::string_view) const override { return level <= threshold_; }
  void log(const Record& record) override {
    std::lock_guard lock(mutex_);
    records.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  std::vector<Captured> records;

 private:
  Level threshold_;
  std::mutex mutex_;
};

class LogFacade : public ::testing::Test {
 protected:
  void SetUp() override { set_dispatcher(recorder); }
  void TearDown() override { set_dispatcher(nullptr); }
  std::shared_ptr<RecordingDispatcher> recorder =
      std::make_shared<RecordingDispatcher>(Level::Info);
};

TEST_F(LogFacade, DispatcherReceivesTargetLevelAndFormattedMessage) {
  log_error("framewell_poc_lib::sync::engine", "pass failed: {} of {}", 3, "batches");
  log_warn("screenpipe_sidecar", "plain");
  log(Level::Info, "recorder_log_delivery", "direct");

  ASSERT_EQ(recorder->records.size(), 3u);
  EXPECT_EQ(recorder->records[0].level, Level::Error);
  EXPECT_EQ(recorder->records[0].target, "framewell_poc_lib::sync::engine");
  EXPECT_EQ(recorder->records[0].message, "pass failed: 3 of batches");
  EXPECT_EQ(recorder->records[1].level, Level::Warn);
  EXPECT_EQ(recorder->records[1].target, "screenpipe_sidecar");
  EXPECT_EQ(recorder->records[2].level, Level::Info);
  EXPECT_EQ(recorder->records[2].message, "direct");
}

TEST_F(LogFacade, RecordsTheDispatcherRefusesAreNeitherFormattedNorDelivered) {
  int formatted = 0;
  log_debug("t", "{}", log_test::CountsFormatting{&formatted});
  log_trace("t", "{}", log_test::CountsFormatting{&formatted});
  EXPECT_TRUE(recorder->records.empty());
  EXPECT_EQ(formatted, 0);

  log_info("t", "{}", log_test::CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(recorder->records.size(), 1u);
  EXPECT_EQ(recorder->records[0].message, "counted");
}

TEST(LogFacadeDefault, NullBringsBackTheStandardErrorOutput) {
  // Accepts even Trace, so the refusal of Debug below can't come from this recorder still being
  // installed.
  auto recorder = std::make_shared<RecordingDispatcher>(Level::Trace);
  set_dispatcher(recorder);
  EXPECT_EQ(dispatcher(), recorder);
  set_dispatcher(nullptr);
  EXPECT_NE(dispatcher(), nullptr);
  EXPECT_NE(dispatcher(), recorder);
  EXPECT_TRUE(enabled(Level::Info, "any"));
  EXPECT_FALSE(enabled(Level::Debug, "any"));
}

}  // namespace
}  // namespace framewell::observability
