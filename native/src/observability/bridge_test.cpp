/*
 * Tests the logger as a whole: records go in through a real Tee, console output and file log,
 * while the cloud sink, crash reports, clock and standard error are replaced by members of the
 * fixture. Each test adjusts the inputs, builds or installs a logger, and then compares what
 * arrived at each destination. The last test works on process-wide state, the once-flag and the
 * installed dispatcher, and has to detach its logger before the fixture goes away.
 */
#include "observability/bridge.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files/fs.h"
#include "observability/console.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace framewell::observability {
namespace {

namespace stdfs = std::filesystem;
using support::ScopedEnv;

// Keeps every record it is handed, as the cloud sink would receive them.
class RecordingSink final : public Dispatcher {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  // The lock covers appending only. The tests read messages without it, after logging from their
  // own thread.
  void log(const Record& record) override {
    std::lock_guard lock(mutex_);
    messages.push_back(std::string(record.target) + " " + std::string(record.message));
  }
  std::vector<std::string> messages;

 private:
  std::mutex mutex_;
};

class LogBridgeTest : public support::TempHomeTest {
 protected:
  // Pins both console variables, so that settings in the environment of whoever runs the tests
  // cannot change which lines appear or add colour codes.
  LogBridgeTest()
      : filter_(std::string(LOG_FILTER_VARIABLE), std::nullopt),
        style_(std::string(LOG_STYLE_VARIABLE), "never") {}

  // The callbacks capture this fixture, so a logger built from these inputs must not be used after
  // the test ends.
  LogBridgeInputs inputs() {
    LogBridgeInputs in;
    in.app_data_dir = [dir = app_dir()] { return std::optional<stdfs::path>(dir); };
    in.cloud_sink = [this](const stdfs::path& dir) -> Result<std::shared_ptr<Dispatcher>> {
      cloud_dir = dir;
      return sink;
    };
    in.report_event = [this](const Record& record) {
      events.push_back(std::string(record.message));
    };
    in.redact = [](std::string_view message) {
      std::string text(message);
      // The search restarts from the beginning after each replacement. It ends because the
      // replacement text does not contain the key, whose length is the 10 passed to replace.
      for (auto at = text.find("s3cr3t-key"); at != std::string::npos;
           at = text.find("s3cr3t-key")) {
        text.replace(at, 10, "[REDACTED]");
      }
      return text;
    };
    in.write_standard_error = [this](std::string_view line) { standard_error += line; };
    // A fixed clock at the epoch gives every file line the stamp [1970-01-01][00:00:00], so whole
    // lines can be compared.
    in.now = [] { return time::SystemTime{}; };
    return in;
  }
  stdfs::path app_dir() const { return config_dir() / "velto-framewell"; }
  std::string file_text() const {
    // The placeholder keeps a missing file distinct from an empty one in a failed comparison.
    return fs::read_file(app_dir() / "recorder.log").value_or("<no file>");
  }
  // Asks enabled() before log(), so a record that no output wants is not handed to the Tee.
  static void log_through(Dispatcher& logger, Level level, std::string_view target,
                          std::string_view message) {
    if (logger.enabled(level, target)) logger.log({level, target, message});
  }

  ScopedEnv filter_;
  ScopedEnv style_;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::optional<stdfs::path> cloud_dir;
  std::vector<std::string> events;
  std::string standard_error;
};

TEST_F(LogBridgeTest, EveryRecordReachesTheOutputsThatWantIt) {
  auto logger = build_log_bridge(inputs());
  ASSERT_EQ(logger->outputs().size(), 3u);
  EXPECT_EQ(cloud_dir, app_dir());

  log_through(*logger, Level::Info, "framewell_poc_lib", "Recorder starting");
  log_through(*logger, Level::Warn, "framewell_poc_lib::sync", "key s3cr3t-key refused");
  log_through(*logger, Level::Debug, "screenpipe_sidecar", "engine chatter");
  log_through(*logger, Level::Info, "screenpipe_sidecar", "engine line");
  log_through(*logger, Level::Info, "recorder_log_delivery", "delivered");
  log_through(*logger, Level::Warn, "recorder_log_delivery", "delivery failed");
  log_through(*logger, Level::Trace, "hyper::client", "library trace");

  // Five of the seven records are kept. The file log drops the debug line of screenpipe_sidecar
  // and the info line of recorder_log_delivery, yet keeps a trace line from another target, so its
  // choice depends on the target as well as the level.
  EXPECT_EQ(file_text(),
            "[1970-01-01][00:00:00][framewell_poc_lib][INFO] Recorder starting\n"
            "[1970-01-01][00:00:00][framewell_poc_lib::sync][WARN] key [REDACTED] refused\n"
            "[1970-01-01][00:00:00][screenpipe_sidecar][INFO] engine line\n"
            "[1970-01-01][00:00:00][recorder_log_delivery][WARN] delivery failed\n"
            "[1970-01-01][00:00:00][hyper::client][TRACE] library trace\n");
  // The sink chooses for itself, and masks for itself.
  EXPECT_EQ(sink->messages.size(), 7u);
  EXPECT_EQ(sink->messages[0], "framewell_poc_lib Recorder starting");
  // With the filter variable unset the console shows errors only; warnings become events.
  EXPECT_EQ(standard_error, "");
  EXPECT_EQ(events, (std::vector<std::string>{"key s3cr3t-key refused", "delivery failed"}));
}

TEST_F(LogBridgeTest, AnOutputThatCannotStartIsLeftOut) {
  {
    LogBridgeInputs in = inputs();
    // Without a directory both the file log and the cloud sink are left out, and only the console
    // remains. This case comes first because the next one sets cloud_dir, which must still be
    // empty here.
    in.app_data_dir = [] { return std::optional<stdfs::path>(); };
    EXPECT_EQ(build_log_bridge(in)->outputs().size(), 1u);
    EXPECT_EQ(standard_error,
              "Local Recorder logs unavailable: Recorder log directory unavailable\n");
    EXPECT_FALSE(cloud_dir.has_value());
  }
  {
    standard_error.clear();
    stdfs::create_directories(app_dir());
    stdfs::create_directory(app_dir() / "recorder.log");  // a folder where the file goes
    auto logger = build_log_bridge(inputs());
    EXPECT_EQ(logger->outputs().size(), 2u);
    EXPECT_TRUE(standard_error.starts_with("Local Recorder logs unavailable: ")) << standard_error;
    // The sink moves up to index 1, right behind the console, which shows that a failed file log
    // does not stop the cloud sink from starting.
    EXPECT_EQ(logger->outputs()[1], sink);
    // Clears the way for the next case, which counts the console and a working file log as its two
    // outputs.
    stdfs::remove(app_dir() / "recorder.log");
  }
  {
    standard_error.clear();
    LogBridgeInputs in = inputs();
    in.cloud_sink = [](const stdfs::path&) -> Result<std::shared_ptr<Dispatcher>> {
      return fail("Cloud logger already initialized");
    };
    EXPECT_EQ(build_log_bridge(in)->outputs().size(), 2u);
    EXPECT_EQ(standard_error, "Cloud log queue unavailable: Cloud logger already initialized\n");
  }
}

TEST_F(LogBridgeTest, InstalledOnceOnly) {
  const auto before = dispatcher();
  // The flag is spent for the whole process, so no other test in this program can install a logger
  // through it.
  std::call_once(LOGGER_INIT, [&] { init_log_bridge(inputs()); });
  const auto installed = dispatcher();
  EXPECT_NE(installed, before);
  // Neither the once-flag nor a direct second installation replaces it.
  std::call_once(LOGGER_INIT, [&] { ADD_FAILURE() << "the once-flag fired twice"; });
  EXPECT_FALSE(
      install_dispatcher(std::make_shared<Tee>(std::vector<std::shared_ptr<Dispatcher>>{})));
  EXPECT_EQ(dispatcher(), installed);

  log(Level::Info, "framewell_poc_lib", "through the facade");
  EXPECT_EQ(file_text(), "[1970-01-01][00:00:00][framewell_poc_lib][INFO] through the facade\n");
  // The installed logger holds callbacks into this fixture; left in place, it would call into a
  // destroyed object when a later test logs.
  set_dispatcher(nullptr);
}

}  // namespace
}  // namespace framewell::observability
