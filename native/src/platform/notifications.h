// Desktop notifications: a title and a body, shown at once by the desktop's notification
// server. The page's break reminders and update notice use it, and the capture engine
// supervisor warns about storage with it.
//
// Servers may read the texts as markup, so they are escaped on the way (a version text or
// a file name with "<" or "&" shows as written). A desktop without a notification server is
// not an error of the program: showing fails with the server's text, which is logged, and
// the caller decides what that means.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framewell::platform {

inline constexpr std::string_view NOTIFICATIONS_LOG_TARGET = "framewell_poc_lib::notifications";
// The name the notification server shows as the sender.
inline constexpr std::string_view NOTIFICATION_APP_NAME = "Velto Workspace";

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Plain texts; fails with the notification server's error text.
  virtual Result<void> show(std::string_view title, std::string_view body) = 0;
};

// The text as markup that reads as the text itself: & < > ' " become entities, and bytes
// that are not UTF-8 become U+FFFD (the server's messages must be valid UTF-8).
std::string escape_markup(std::string_view text);

// libnotify over D-Bus. Each notification is one synchronous call to the server.
class LibnotifyNotifier final : public Notifier {
 public:
  Result<void> show(std::string_view title, std::string_view body) override;
};

std::shared_ptr<Notifier> make_notifier();

}  // namespace framewell::platform
