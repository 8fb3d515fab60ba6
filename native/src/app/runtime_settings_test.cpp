#include "app/runtime_settings.h"

#include <gtest/gtest.h>

#include "app/context.h"
#include "platform/components/updater.h"
#include "support/scoped_env.h"

namespace framewell::app {
namespace {

TEST(RuntimeSettings, ComeFromTheEnvironmentTrimmedAndEmptyWhenUnsetOrBlank) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {{std::nullopt, ""}, {"  ", ""}, {" key-1234567890 \n", "key-1234567890"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    support::ScopedEnv api_key(RECORDING_SYSTEM_API_KEY_VARIABLE, c.value);
    support::ScopedEnv pubkey(platform::components::updater::PUBKEY_VARIABLE, c.value);
    EXPECT_EQ(recording_system_api_key_from_environment(), c.expected);
    EXPECT_EQ(updater_pubkey(), c.expected);
  }
}

// The updater's settings in the context carry the configured key; with none, the check is
// refused before anything is asked of the network.
TEST(RuntimeSettings, TheContextsUpdaterKeyIsTheConfiguredOne) {
  const platform::shell::EmbeddedAssetTable no_page{};
  {
    support::ScopedEnv pubkey(platform::components::updater::PUBKEY_VARIABLE, "dGVzdC1rZXk=");
    auto context = run::inner(no_page);
    EXPECT_EQ(context.plugins["updater"]["pubkey"], "dGVzdC1rZXk=");
  }
  support::ScopedEnv pubkey(platform::components::updater::PUBKEY_VARIABLE, std::nullopt);
  auto context = run::inner(no_page);
  auto config = platform::components::updater::config_from_settings(
      context.plugins["updater"], std::string(APP_VERSION), "/opt/velto");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->endpoint, "https://workspace.velto.app/download/latest.json");
  auto updater = platform::components::updater::Updater::build(
      platform::components::updater::UpdaterBuilder(*config));
  ASSERT_FALSE(updater);
  EXPECT_EQ(updater.error(),
            "Updates are turned off: no public key is configured to verify them (set "
            "VELTO_UPDATER_PUBKEY)");
}

}  // namespace
}  // namespace framewell::app
