/*
 * Checks the name rule against a table of real-looking variables, then the filtering of a whole
 * environment and the pointer array made from it. Some names come from the constants of the code
 * that reads them, so a rename there that holds_secret no longer catches fails here. The last test
 * ties the engine's key variable to the fixed list.
 */
#include "base/child_environment.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/runtime_settings.h"
#include "platform/components/updater.h"
#include "screenpipe/process/process.h"

namespace framewell::environment {
namespace {

TEST(ChildEnvironment, WithholdsVariablesWhoseNamesSayTheyHoldASecret) {
  struct Case {
    const char* name;
    bool secret;
  };
  // The false rows also mark where matching stops. KEYBOARD, TOKENIZER_THREADS and the KEYRING
  // part of GNOME_KEYRING_CONTROL have a word at the start of a part, not at its end, and CLASS
  // ends in ASS, one letter short of PASS.
  const Case cases[] = {
      // The agent's own settings.
      {app::RECORDING_SYSTEM_API_KEY_VARIABLE, true},
      {platform::components::updater::PUBKEY_VARIABLE, true},
      {"VITE_SENTRY_DSN", true},
      {"RUVUZEPIPE_API_KEY", true},
      // Anyone else's, by the words in the name, in any case and at the end of a part.
      {"GITHUB_TOKEN", true},
      {"aws_secret_access_key", true},
      {"AWS_SESSION_TOKEN", true},
      {"PGPASSWORD", true},
      {"MYSQL_PWD_PASSWD", true},
      {"SMTP_PASS", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"API_KEYS", true},
      {"OPENAI_APIKEY", true},
      {"Secret.Thing", true},
      {"SENTRY_DSN", true},
      // What the desktop, the browser and the engine need stays.
      {"PATH", false},
      {"HOME", false},
      {"DISPLAY", false},
      {"WAYLAND_DISPLAY", false},
      {"XAUTHORITY", false},
      {"SSH_AUTH_SOCK", false},
      {"DBUS_SESSION_BUS_ADDRESS", false},
      {"XDG_RUNTIME_DIR", false},
      {"XDG_SESSION_CLASS", false},
      {"GNOME_KEYRING_CONTROL", false},
      {"LANG", false},
      {"KEYBOARD", false},
      {"TOKENIZER_THREADS", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holds_secret(c.name), c.secret);
  }
}

TEST(ChildEnvironment, KeepsTheOtherEntriesInTheirOrder) {
  // Two entries go because of their names and two because they have no usable name. EMPTY= stays,
  // since only the name has to be non-empty, and PLAIN=a=b keeps its second '='.
  const char* entries[] = {"HOME=/home/w",   "VELTO_RECORDING_SYSTEM_API_KEY=abc",
                           "DISPLAY=:0",     "GITHUB_TOKEN=ghp_x",
                           "NO_EQUALS_SIGN", "=value-without-a-name",
                           "EMPTY=",         "PLAIN=a=b",
                           nullptr};
  EXPECT_EQ(child_environment(entries),
            (std::vector<std::string>{"HOME=/home/w", "DISPLAY=:0", "EMPTY=", "PLAIN=a=b"}));
  EXPECT_TRUE(child_environment(nullptr).empty());

  std::vector<std::string> kept = child_environment(entries);
  std::vector<char*> block = as_environment_block(kept);
  ASSERT_EQ(block.size(), kept.size() + 1);
  // Index 1 is DISPLAY although it was third in the input, because the withheld key before it
  // leaves no gap.
  EXPECT_STREQ(block[1], "DISPLAY=:0");
  EXPECT_EQ(block.back(), nullptr);
}

// The engine gets its key explicitly; the inherited one must not also reach it.
TEST(ChildEnvironment, NamesTheEngineKeyVariable) {
  EXPECT_TRUE(
      std::ranges::find(AGENT_SECRET_VARIABLES, screenpipe::process::ENGINE_API_KEY_VARIABLE) !=
      AGENT_SECRET_VARIABLES.end());
}

}  // namespace
}  // namespace framewell::environment
