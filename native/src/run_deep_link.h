// What the agent does with links of its URL scheme that the system hands over.
//
// Links present at launch only fill the clock-in slot (store_clock_in): the page is not
// loaded yet and fetches the request itself. Links opened while the agent runs go through
// run::on_deep_link, which also tells the page and brings its window to the front.
//
// The links carry the worker's tokens, so nothing here ever logs a link's text: only its
// length, and the callback's state.
#pragma once

#include <string_view>

#include "commands/workspace_clock_in.h"
#include "platform/events.h"
#include "platform/window.h"

namespace framewell {

inline constexpr std::string_view DEEP_LINK_LOG_TARGET = "framewell_poc_lib";
inline constexpr std::string_view WORKSPACE_CLOCK_IN_EVENT = "workspace-clock-in";
inline constexpr std::string_view VELTO_LOGIN_CALLBACK_EVENT = "velto-login-callback";

// Keeps the clock-in request of `link` as the one waiting, replacing any earlier one.
// False, with the waiting request untouched, when `link` is not a valid clock-in link.
bool store_clock_in(commands::workspace::WorkspaceClockIn& pending, std::string_view link);

namespace run {

// The parts of the application that link handling reaches.
struct DeepLinkTargets {
  commands::workspace::WorkspaceClockIn& pending;
  platform::EventSink& events;
  platform::Windows& windows;
};

// Handles the shell's notification of newly opened links: `notification` is a JSON list of
// link texts; a notification that is not such a list, or holds a text that is no absolute
// URL, is ignored whole. Each link, in order, as a browser would write it:
//   - a clock-in link is stored, the page gets "workspace-clock-in" and the window "main"
//     is raised;
//   - else a sign-in callback goes to the page as "velto-login-callback" and the window
//     is raised;
//   - else it is logged as ignored.
// Failures to deliver the event or to raise the window are dropped.
void on_deep_link(const DeepLinkTargets& app, std::string_view notification);

}  // namespace run

}  // namespace framewell
