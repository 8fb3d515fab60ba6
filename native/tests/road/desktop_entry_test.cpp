// The program as a deployer builds it and a worker starts it: every workspace setting comes
// from one settings file (road/desktop-workspace-settings.cmake), and the program is started
// from the command line of its installed desktop entry, with nothing of scripts/run in its
// environment. Signing in through the window must then work against the stand-in server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text/json.h"
#include "road/evidence.h"
#include "road/webdriver.h"
#include "support/fake_workspace_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

extern char** environ;

namespace framewell::road {
namespace {

using namespace std::chrono_literals;
using test_support::RecordedRequest;
using test_support::ScriptedReply;

constexpr const char* kEmail = "desk.worker@velto.example";

// Read whole in one call: a character-at-a-time copy of the sanitizer build's program (a few
// hundred megabytes) takes minutes on a loaded machine.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  const auto size = file.tellg();
  if (size < 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  file.seekg(0);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

// The Exec line of a desktop entry as the desktop runs it: arguments split at spaces, a
// double-quoted argument unescaped (the file's "\\" first, then the quoting's \", \`, \$
// and \\), field codes such as %u dropped (no link is opened here).
std::vector<std::string> exec_arguments(std::string_view entry) {
  const auto at = entry.find("\nExec=");
  if (at == std::string_view::npos) throw std::runtime_error("the entry has no Exec line");
  std::string_view line = entry.substr(at + 6);
  line = line.substr(0, line.find('\n'));
  std::string unescaped;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\\') ++i;
    unescaped += line[i];
  }
  std::vector<std::string> arguments;
  std::string current;
  bool quoted = false;
  bool started = false;
  for (std::size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted) {
      if (c == '\\' && i + 1 < unescaped.size()) {
        current += unescaped[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
    } else if (c == '"') {
      quoted = started = true;
    } else if (c == ' ') {
      if (started) arguments.push_back(std::exchange(current, {}));
      started = false;
    } else {
      current += c;
      started = true;
    }
  }
  if (started) arguments.push_back(current);
  std::erase_if(arguments, [](const std::string& argument) {
    return argument.size() == 2 && argument[0] == '%';
  });
  return arguments;
}

TEST(DesktopEntryCommandLine, IsReadAsTheDesktopRunsIt) {
  struct Case {
    const char* entry;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=\"/opt/velto/velto-recorder\" %u\n", {"/opt/velto/velto-recorder"}},
      {"[Desktop Entry]\nExec=\"/opt/my \\\\\"velto\\\\\"/$x\" %u\nName=V\n",
       {"/opt/my \"velto\"/$x"}},
      {"[Desktop Entry]\nExec=\"/a\\\\\\\\b\" --flag %u\n", {"/a\\b", "--flag"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(exec_arguments(c.entry), c.arguments);
  }
}

// Every setting scripts/run (or a test harness) may put into the environment is taken away
// for the test's life, as a desktop launch would not have them.
class WithoutAgentSettings {
 public:
  WithoutAgentSettings() {
    std::vector<std::string> names;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      const std::string name(text.substr(0, text.find('=')));
      if (name.starts_with("VELTO_") || name.starts_with("VITE_")) {
        names.push_back(name);
      }
    }
    for (const auto& name : names) cleared_.emplace_back(name.c_str(), std::nullopt);
  }

 private:
  std::list<support::ScopedEnv> cleared_;
};

class DesktopEntry : public support::TempHomeTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.is_listening())
        << "the stand-in workspace server cannot listen on port " << ROAD_SERVER_PORT;
    // The stand-in signs in the one worker, and only with the build's API key.
    server_.set_responder("/api/framewell/auth/signin", [](const RecordedRequest& request) {
      if (request.header("x-api-key") != DESKTOP_API_KEY) {
        return ScriptedReply::json(401, R"({"error":"invalid_api_key"})");
      }
      return ScriptedReply::json(
          200, json::Json{{"access_token", "desk-access-token-71c0e4"},
                          {"refresh_token", "desk-refresh-token-2f9a83"},
                          {"expires_at", std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                                 .count() +
                                             3600},
                          {"user_id", "00000000-0000-4000-8000-00000000d351"},
                          {"email", kEmail}}
                   .dump());
    });
  }

  WithoutAgentSettings no_agent_settings_;
  // The desktop's own places for entries and defaults, inside the test's home.
  support::ScopedEnv data_home_{"XDG_DATA_HOME", (home() / ".local/share").string()};
  // The program ends with _Exit on purpose: what it still holds then is not a leak.
  support::ScopedEnv asan_{"ASAN_OPTIONS", "detect_leaks=0"};
  test_support::FakeWorkspaceServer server_{{.port = ROAD_SERVER_PORT}};
};

TEST_F(DesktopEntry, StartedFromItsEntryTheProgramSignsInWithTheKeyItsBuildFixed) {
  // Installed as the documented command installs it, here into the test's home.
  const std::string install =
      fmt::format("'{}' '{}' >/dev/null", INSTALL_DESKTOP_ENTRY, VELTO_RECORDER_DESKTOP_BIN);
  ASSERT_EQ(std::system(install.c_str()), 0);
  const auto entry_file = home() / ".local/share/applications/velto-recorder.desktop";
  const auto arguments = exec_arguments(read_file(entry_file));
  ASSERT_EQ(arguments.size(), 1u) << read_file(entry_file);
  EXPECT_EQ(std::filesystem::path(arguments[0]),
            std::filesystem::canonical(VELTO_RECORDER_DESKTOP_BIN));
  ASSERT_EQ(std::getenv("VELTO_RECORDING_SYSTEM_API_KEY"), nullptr);

  auto driver = WebDriverService::start();
  ASSERT_TRUE(driver) << driver.error();
  // WebKitWebDriver needs its --automation flag to hand the window over; nothing else is
  // added to the entry's command line.
  std::vector<std::string> command(arguments.begin() + 1, arguments.end());
  command.push_back("--automation");
  auto session = Session::open(*driver, arguments[0], command);
  ASSERT_TRUE(session) << session.error();

  auto email = session->find(input_labelled("Workspace Email"), 60s);
  ASSERT_TRUE(email) << email.error() << "\n" << session->page_text();
  ASSERT_TRUE(session->type(*email, kEmail));
  auto password = session->find(input_labelled("Password"));
  ASSERT_TRUE(password) << password.error();
  ASSERT_TRUE(session->type(*password, "desk-password-0b5e"));
  auto sign_in = session->find(button("Sign In"));
  ASSERT_TRUE(sign_in) << sign_in.error();
  ASSERT_TRUE(session->click(*sign_in));
  // Home shows once the start-up check of the engine's runtime has answered, which on a
  // loaded machine can take its rechecks (5 s + 15 s + 45 s) after timed-out probes.
  auto signed_in = session->find(with_text("You're ready to get started."), 180s);
  EXPECT_TRUE(signed_in) << signed_in.error() << "\n" << session->page_text();
  EXPECT_FALSE(session->present(with_text("not configured")));

  const auto sign_ins = server_.requests_to("/api/framewell/auth/signin");
  ASSERT_EQ(sign_ins.size(), 1u);
  EXPECT_EQ(sign_ins[0].header("x-api-key"), DESKTOP_API_KEY);
  // A build without an update key starts quietly: no notice of any kind.
  EXPECT_FALSE(session->present("//*[@role='alert' or @role='status']")) << session->page_text();
  session->close();

  // The key was handed over, yet written nowhere about the program.
  const auto found =
      secrets_found(config_dir() / "velto-framewell", {DESKTOP_API_KEY, "desk-password-0b5e"});
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  EXPECT_NE(read_file(config_dir() / "velto-framewell/recorder.log")
                .find("Updates are turned off: this build has no update key"),
            std::string::npos);
}

// The key is compiled into the program and nowhere into the page: not its script, not its
// source maps, not any other file the page's build wrote.
TEST(DesktopBuild, HoldsTheApiKeyInTheProgramOnly) {
  // memmem: the sanitizer build of the program is a few hundred megabytes.
  const std::string program = read_file(VELTO_RECORDER_DESKTOP_BIN);
  const std::string_view key = DESKTOP_API_KEY;
  EXPECT_NE(::memmem(program.data(), program.size(), key.data(), key.size()), nullptr);
  std::size_t files = 0;
  bool source_map = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(DESKTOP_PAGE_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    source_map = source_map || entry.path().extension() == ".map";
    EXPECT_EQ(read_file(entry.path()).find(DESKTOP_API_KEY), std::string::npos)
        << entry.path() << " holds the API key";
  }
  EXPECT_GT(files, 2u);
  EXPECT_TRUE(source_map) << "the page's build wrote no source map to look into";
}

}  // namespace
}  // namespace framewell::road
