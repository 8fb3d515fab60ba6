// The window opens to WebDriver only when the WebDriver service started the program: its
// argument and its remote-inspector address together, never one of them alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/shell.h"

namespace framewell::platform::shell {
namespace {

TEST(Automation, OnlyTheDriversArgumentWithItsInspectorAddressAllowsIt) {
  struct Case {
    std::vector<std::string> arguments;
    const char* inspector_server;
    bool allowed;
  };
  const Case cases[] = {
      {{"velto-recorder", "--automation"}, "127.0.0.1:41234", true},
      {{"velto-recorder", "velto-recorder://clock-in?token=x", "--automation"},
       "127.0.0.1:1",
       true},
      {{"velto-recorder", "--automation"}, nullptr, false},
      {{"velto-recorder", "--automation"}, "", false},
      {{"velto-recorder"}, "127.0.0.1:41234", false},
      // The program's own name is not an argument.
      {{"--automation"}, "127.0.0.1:41234", false},
      {{"velto-recorder", "--automation=1"}, "127.0.0.1:41234", false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(::testing::PrintToString(item.arguments) + " inspector " +
                 (item.inspector_server ? item.inspector_server : "(unset)"));
    EXPECT_EQ(automation_requested(item.arguments, item.inspector_server), item.allowed);
  }
}

}  // namespace
}  // namespace framewell::platform::shell
