#include "lib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/fake_crash_ingest.h"

namespace framewell::run {
namespace {

using test_support::FakeCrashIngest;

constexpr const char* kDsnVariable = "FRAMEWELL_TEST_CRASH_DSN";

// A context that cannot be built ends start-up with status 101, and the crash report says
// why, as the line on standard error does.
TEST(StartupThread, AFailedContextEndsWith101AndReportsItsCause) {
  // The dying start-up runs in a fresh run of this test program (other threads here could
  // hold a lock forever in a forked copy); it reports to this run's ingest, named through
  // the environment it inherits. The name is set before the ingest's threads start, since
  // changing the environment while another thread may read it is undefined; that fresh run
  // finds it set already and keeps it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeCrashIngest ingest([](const FakeCrashIngest& bound) {
    ::setenv(kDsnVariable, bound.dsn().c_str(), /*overwrite=*/0);
  });
  const platform::shell::EmbeddedAssetTable page{};
  EXPECT_EXIT(
      {
        crash_reporting::CrashReportSettings settings;
        settings.dsn = crash_reporting::parse_dsn(std::getenv(kDsnVariable)).value();
        auto reporter = crash_reporting::CrashReporter::start(std::move(settings), nullptr);
        build_context_on_startup_thread(
            page, reporter ? reporter->get() : nullptr,
            [](const platform::shell::EmbeddedAssetTable&) -> ApplicationContext {
              throw std::runtime_error("window icon missing");
            });
      },
      ::testing::ExitedWithCode(101),
      "The generated application context panicked during creation: window icon missing");
  ASSERT_TRUE(ingest.wait_for(1, std::chrono::seconds(30))) << "no crash report arrived";
  const auto event = ingest.envelopes().front().event;
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["message"]["formatted"],
            "The generated application context panicked during creation: window icon missing");
}

}  // namespace
}  // namespace framewell::run
