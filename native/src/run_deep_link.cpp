/*
 * Takes links from a shell notification to the page. The notification is first read as a whole
 * into normalised links; each link is then tried as a clock-in and, failing that, as a sign-in
 * callback. An accepted link has its state stored before the page is told, and the window is
 * raised last.
 */
#include "run_deep_link.h"

#include <optional>
#include <string>
#include <vector>

#include "deep_link/auth.h"
#include "deep_link/url.h"
#include "observability/line_text.h"
#include "observability/log.h"

namespace framewell {

namespace {

// The links of a notification as a browser would write them, or nullopt when the
// notification is not a list of absolute URLs.
std::optional<std::vector<std::string>> read_links(std::string_view notification) {
  auto document = json::parse(notification);
  if (!document || !document->is_array()) return std::nullopt;
  std::vector<std::string> links;
  for (const auto& entry : *document) {
    // One bad entry rejects the whole list before any link has been acted on.
    if (!entry.is_string()) return std::nullopt;
    auto url = deep_link_url::parse(entry.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    links.push_back(std::move(url->href));
  }
  return links;
}

void raise_main_window(platform::Windows& windows) {
  auto window = windows.get_window(platform::MAIN_WINDOW_LABEL);
  if (!window) return;
  // Failing to come to the front changes nothing about the link; the page has its event.
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace

bool store_clock_in(commands::workspace::WorkspaceClockIn& pending, std::string_view link) {
  auto request = deep_link_auth::parse_workspace_clock_in(link);
  if (!request) return false;
  // Reached only after a successful parse, so a bad link cannot displace the waiting request.
  pending.replace(std::move(*request));
  return true;
}

namespace run {

void on_deep_link(const DeepLinkTargets& app, std::string_view notification) {
  auto links = read_links(notification);
  if (!links) return;
  for (const std::string& link : *links) {
    // A malformed clock-in link falls through to the callback parser and, refused there too, ends
    // in the warning below.
    if (store_clock_in(app.pending, link)) {
      observability::log_info(DEEP_LINK_LOG_TARGET,
                              "workspace clock-in deep link received (url_len={})", link.size());
      // The payload is null because the page fetches the request from the slot, which is already
      // filled at this point.
      app.events.emit(WORKSPACE_CLOCK_IN_EVENT, json::Json());
      raise_main_window(app.windows);
      continue;
    }
    if (auto callback = deep_link_auth::parse_callback(link)) {
      observability::log_info(DEEP_LINK_LOG_TARGET,
                              "velto-login deep link received (state={}, url_len={})",
                              observability::capped_value(callback->state), link.size());
      // Comes before the event, so the callback is already waiting when the page answers with its
      // acceptance. Arrival alone does not make the tokens secrets to be masked.
      deep_link_auth::await_acceptance(*callback);
      app.events.emit(VELTO_LOGIN_CALLBACK_EVENT, deep_link_auth::to_json_value(*callback));
      raise_main_window(app.windows);
      continue;
    }
    observability::log_warn(DEEP_LINK_LOG_TARGET,
                            "velto-login deep link ignored: not a valid callback (url_len={})",
                            link.size());
  }
}

}  // namespace run

}  // namespace framewell
