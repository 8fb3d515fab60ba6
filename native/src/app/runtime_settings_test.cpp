#include "app/runtime_settings.h"

#include <gtest/gtest.h>

#include "app/context.h"
#include "platform/components/updater.h"
#include "support/scoped_env.h"

namespace framewell::app {
namespace {

// The environment wins when it names a value; otherwise the build's value stands, and
// neither gives an empty setting.
TEST(RuntimeSettings, TheEnvironmentWinsOverTheBuildsValue) {
  struct Case {
    const char* name;
    std::optional<std::string> environment;
    std::string_view build;
    std::string expected;
  };
  const Case cases[] = {
      {"neither", std::nullopt, "", ""},
      {"blank environment, no build value", "  ", "", ""},
      {"environment only, trimmed", " key-1234567890 \n", "", "key-1234567890"},
      {"build only", std::nullopt, "build-key-0987654321", "build-key-0987654321"},
      {"blank environment falls back to the build", " ", "build-key-0987654321",
       "build-key-0987654321"},
      {"both: the environment", "key-1234567890", "build-key-0987654321", "key-1234567890"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedEnv api_key(RECORDING_SYSTEM_API_KEY_VARIABLE, c.environment);
    support::ScopedEnv pubkey(platform::components::updater::PUBKEY_VARIABLE, c.environment);
    EXPECT_EQ(recording_system_api_key(c.build), c.expected);
    EXPECT_EQ(updater_pubkey(c.build), c.expected);
  }
}

// The updater's settings in the context carry the configured key and manifest address; with
// no key, the check is refused before anything is asked of the network.
TEST(RuntimeSettings, TheContextsUpdaterSettingsAreTheConfiguredOnes) {
  const platform::shell::EmbeddedAssetTable no_page{};
  {
    support::ScopedEnv pubkey(platform::components::updater::PUBKEY_VARIABLE, "dGVzdC1rZXk=");
    auto context = run::inner(no_page);
    EXPECT_EQ(context.plugins["updater"]["pubkey"], "dGVzdC1rZXk=");
  }
  support::ScopedEnv pubkey(platform::components::updater::PUBKEY_VARIABLE, std::nullopt);
  {
    const BuildSettings build{.updater_pubkey = "YnVpbHQta2V5",
                              .updater_endpoint = "https://updates.example.test/latest.json"};
    auto context = run::inner(no_page, build);
    EXPECT_EQ(context.plugins["updater"]["pubkey"], "YnVpbHQta2V5");
    EXPECT_EQ(context.plugins["updater"]["endpoints"][0],
              "https://updates.example.test/latest.json");
  }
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
