#include "platform/crash_reporting/client.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/fake_crash_ingest.h"
#include "support/scoped_env.h"

namespace framewell::crash_reporting {
namespace {

using namespace std::chrono_literals;
using test_support::FakeCrashIngest;

class CrashReporterTest : public ::testing::Test {
 protected:
  std::shared_ptr<CrashReporter> start(float sample_rate = 1.0f) {
    CrashReportSettings settings;
    settings.dsn = parse_dsn(ingest.dsn("pubkey", "42")).value();
    settings.environment = "staging";
    settings.sample_rate = sample_rate;
    auto reporter = CrashReporter::start(std::move(settings), [](std::string_view message) {
      std::string text(message);
      if (auto at = text.find("tok-secret-1"); at != std::string::npos) {
        text.replace(at, 12, "[REDACTED]");
      }
      return text;
    });
    EXPECT_TRUE(reporter.has_value());
    return reporter ? *reporter : nullptr;
  }

  FakeCrashIngest ingest;
};

TEST_F(CrashReporterTest, ErrorsAndWarningsBecomeMaskedEvents) {
  auto reporter = start();
  reporter->capture_log_record(
      {observability::Level::Error, "framewell_poc_lib::sync", "sent tok-secret-1"});
  reporter->capture_log_record({observability::Level::Info, "framewell_poc_lib", "not an event"});
  reporter->capture_log_record({observability::Level::Warn, "screenpipe_sidecar", "slow"});
  ASSERT_TRUE(reporter->flush(60s));
  ASSERT_TRUE(ingest.wait_for(2, 60s));

  const auto envelopes = ingest.envelopes();
  ASSERT_EQ(envelopes.size(), 2u);
  const auto& first = envelopes[0];
  EXPECT_EQ(first.path, "/api/42/envelope/");
  EXPECT_EQ(first.content_type, "application/x-sentry-envelope");
  EXPECT_EQ(first.auth,
            "Sentry sentry_version=7, sentry_client=velto-recorder.crash-reporting/11.4.0, "
            "sentry_key=pubkey");
  EXPECT_EQ(first.item_header["type"], "event");
  EXPECT_EQ(first.header["event_id"], first.event["event_id"]);
  EXPECT_EQ(first.event["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(first.event["level"], "error");
  EXPECT_EQ(first.event["logger"], "framewell_poc_lib::sync");
  EXPECT_EQ(first.event["message"]["formatted"], "sent [REDACTED]");
  EXPECT_EQ(first.event["release"], "velto-framewell@11.4.0");
  EXPECT_EQ(first.event["environment"], "staging");
  EXPECT_EQ(first.event["contexts"]["os"]["name"], "Linux");
  EXPECT_EQ(envelopes[1].event["level"], "warning");
  EXPECT_EQ(envelopes[1].event["logger"], "screenpipe_sidecar");

  reporter->capture_fatal("start-up failed");
  ASSERT_TRUE(reporter->flush(60s));
  ASSERT_TRUE(ingest.wait_for(3, 60s));
  EXPECT_EQ(ingest.envelopes()[2].event["level"], "fatal");
}

TEST_F(CrashReporterTest, SampleRateZeroSendsNothingAndARefusalLosesOnlyThatEvent) {
  auto silent = start(0.0f);
  silent->capture_fatal("dropped by sampling");
  EXPECT_TRUE(silent->flush(60s));
  silent.reset();
  EXPECT_TRUE(ingest.envelopes().empty());

  ingest.set_status(503);
  auto reporter = start();
  reporter->capture_fatal("refused");
  reporter->capture_fatal("refused too");
  EXPECT_TRUE(reporter->flush(60s));
  EXPECT_EQ(ingest.envelopes().size(), 2u);
}

TEST_F(CrashReporterTest, StoppingDoesNotWaitForAStalledService) {
  ingest.set_stall(true);
  auto reporter = start();
  for (int i = 0; i < 150; ++i) reporter->capture_fatal("event");
  ASSERT_TRUE(ingest.wait_for(1, 60s));
  EXPECT_FALSE(reporter->flush(100ms));
  const auto started = std::chrono::steady_clock::now();
  reporter.reset();
  // Far below the send's own limit: the stalled send was cut off, not waited out. A transfer
  // notices the stop at its next progress call, which comes about once a second while
  // nothing moves, so a tighter bound would only measure that.
  EXPECT_LT(std::chrono::steady_clock::now() - started, SEND_TIMEOUT / 3);
  EXPECT_EQ(ingest.envelopes().size(), 1u);
}

TEST_F(CrashReporterTest, StartsFromTheEnvironment) {
  // The environment changes only while no other thread of this test runs, since a change
  // while another thread may read it is undefined: the fixture's service stops first, this
  // test's own service takes its address into the environment before its threads start,
  // and the reporter and the service stop before the variables change again.
  ingest.stop();
  support::ScopedEnv enabled("VITE_SENTRY_ENABLED", std::nullopt);
  support::ScopedEnv rate("VITE_SENTRY_SAMPLE_RATE", std::nullopt);
  std::optional<support::ScopedEnv> dsn;
  FakeCrashIngest service(
      [&dsn](const FakeCrashIngest& bound) { dsn.emplace("VITE_SENTRY_DSN", bound.dsn()); });
  auto reporter = start_from_environment({});
  ASSERT_TRUE(reporter);
  reporter->capture_log_record({observability::Level::Warn, "framewell_poc_lib", "w"});
  EXPECT_TRUE(reporter->flush(60s));
  EXPECT_EQ(service.envelopes().size(), 1u);
  EXPECT_EQ(service.envelopes()[0].event["environment"], "production");
  // The terminate handler keeps the reporter, and so its sender thread, for the life of the
  // process: let go of it there too, so the thread ends here.
  install_terminate_handler(nullptr);
  reporter.reset();
  service.stop();

  support::ScopedEnv off("VITE_SENTRY_ENABLED", "false");
  EXPECT_FALSE(start_from_environment({}));
}

}  // namespace
}  // namespace framewell::crash_reporting
