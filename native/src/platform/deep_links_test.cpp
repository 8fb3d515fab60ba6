/*
 * Runs one inbox through both phases of link delivery: links opened before anyone subscribes are
 * collected as launch links, and links opened afterwards reach the subscriber as text.
 */
#include "platform/deep_links.h"

#include <gtest/gtest.h>

namespace framewell::platform {
namespace {

TEST(DeepLinkInbox, LaunchLinksAreKeptAndLaterOnesGoToTheSubscriber) {
  DeepLinkInbox inbox;
  inbox.opened({"velto-recorder://clock-in?token=a"});
  // An empty batch must add nothing to the list compared below.
  inbox.opened({});
  inbox.opened({"velto-recorder://clock-in?token=b", "velto-recorder://callback?state=s"});
  EXPECT_EQ(inbox.launch_links(), (std::vector<std::string>{"velto-recorder://clock-in?token=a",
                                                            "velto-recorder://clock-in?token=b",
                                                            "velto-recorder://callback?state=s"}));

  std::vector<std::string> notifications;
  inbox.subscribe([&](std::string_view n) { notifications.emplace_back(n); });
  // The quotes inside this link check that the notification is a JSON array whose strings are
  // escaped.
  inbox.opened({"velto-recorder://clock-in?token=\"c\""});
  // An empty batch must not notify, so exactly one notification is expected.
  inbox.opened({});
  EXPECT_EQ(notifications,
            (std::vector<std::string>{R"(["velto-recorder://clock-in?token=\"c\""])"}));
  EXPECT_EQ(inbox.launch_links().size(), 3u);  // the launch links stay as they were
}

}  // namespace
}  // namespace framewell::platform
