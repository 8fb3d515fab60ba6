/*
 * Checks the escaping on fixed texts and the failure path against a message bus that does not
 * exist, so no desktop is needed.
 */
#include "platform/notifications.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/captured_logs.h"

namespace framewell::platform {
namespace {

TEST(Notifications, TextsAreEscapedForMarkupServers) {
  EXPECT_EQ(escape_markup("Version <b>1</b> & \"2\" 'x'"),
            "Version &lt;b&gt;1&lt;/b&gt; &amp; &quot;2&quot; &apos;x&apos;");
  EXPECT_EQ(escape_markup("Break ending soon"), "Break ending soon");
  // The two bytes of the accented letter pass through, while the stray byte 0xFF becomes U+FFFD,
  // which is EF BF BD in UTF-8.
  EXPECT_EQ(escape_markup("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \xef\xbf\xbd");
}

TEST(Notifications, NoNotificationServerIsAFailureThatIsLogged) {
  // A session bus that does not exist: libnotify cannot reach any server.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velto-test-bus", 1);
  // Must exist before show is called to catch its warning.
  support::CapturedLogs logs;
  LibnotifyNotifier notifier;
  auto shown = notifier.show("Break ending soon", "Your break ends in 10 minutes or less.");
  ASSERT_FALSE(shown);
  EXPECT_FALSE(shown.error().empty());
  // The log must carry the same text that the caller receives.
  EXPECT_NE(logs.all_text().find("Notification could not be shown: " + shown.error()),
            std::string::npos)
      << logs.all_text();
}

}  // namespace
}  // namespace framewell::platform
