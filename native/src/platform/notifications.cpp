/*
 * Shows a desktop notification through libnotify: the library is initialised on first use, both
 * texts are escaped, and one call to the server decides the result. Each failure is logged here
 * and also returned, so callers need not log it again.
 */
#include "platform/notifications.h"

#include <libnotify/notify.h>

#include <mutex>

#include "base/text/json.h"
#include "observability/log.h"

namespace framewell::platform {

namespace {

// notify_init is not safe to call from two threads at once.
bool ensure_initialised() {
  static std::once_flag once;
  static bool initialised = false;
  // Runs once per process and remembers the outcome, so a failed start is not retried and later
  // calls fail at once. Threads arriving meanwhile wait for the result.
  std::call_once(
      once, [] { initialised = notify_init(std::string(NOTIFICATION_APP_NAME).c_str()) != FALSE; });
  return initialised;
}

}  // namespace

std::string escape_markup(std::string_view text) {
  // Repair comes first. In valid UTF-8 the bytes of a multibyte character are all outside ASCII,
  // so the loop can compare single bytes without splitting a character.
  const std::string valid = json::to_valid_utf8(text);
  std::string escaped;
  escaped.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

Result<void> LibnotifyNotifier::show(std::string_view title, std::string_view body) {
  if (!ensure_initialised()) {
    observability::log_warn(NOTIFICATIONS_LOG_TARGET, "Notifications could not be initialised");
    return fail("Notifications could not be initialised");
  }
  const std::string escaped_title = escape_markup(title);
  const std::string escaped_body = escape_markup(body);
  NotifyNotification* notification =
      notify_notification_new(escaped_title.c_str(), escaped_body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notification, &error) != FALSE;
  // Drops this function's reference on both paths; the error is a separate object and stays
  // readable.
  g_object_unref(notification);
  if (shown) return {};
  // The text is copied before g_clear_error frees it, with a fixed message in case the library
  // gives none.
  std::string message = error != nullptr && error->message != nullptr
                            ? std::string(error->message)
                            : std::string("The notification server refused the notification");
  g_clear_error(&error);
  observability::log_warn(NOTIFICATIONS_LOG_TARGET, "Notification could not be shown: {}", message);
  return fail(std::move(message));
}

std::shared_ptr<Notifier> make_notifier() {
  return std::make_shared<LibnotifyNotifier>();
}

}  // namespace framewell::platform
