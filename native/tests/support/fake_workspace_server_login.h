// The workspace web application's browser sign-in, as the stand-in serves it at /login: the
// agent's "Sign in with Velto" opens /login?destination=<its return link> in the browser; the
// page takes an account's e-mail and password (or signs in as the demo user with one button)
// and then hands the session back by sending the browser to the return link with the session
// in its fragment (access_token, refresh_token, expires_at, user_id, email), which the
// desktop delivers to the agent.
//
// Only the agent's own sign-in return link is accepted as a destination, so the page cannot
// be used to send a session anywhere else; every text the pages show is escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace framewell::test_support {

inline constexpr std::string_view kBrowserSignInPath = "/login";

// True for "velto-recorder://callback?state=<state>" with a state of 1 to 128 letters,
// digits and hyphens, and nothing else (no further query pair, no fragment).
bool is_agent_return_link(std::string_view destination);

// The destination with the session's five values as form-encoded pairs in its fragment.
std::string return_link_with_session(std::string_view destination, const nlohmann::json& session);

// The sign-in form for `destination`, with a "Continue as the demo user" button when there is
// a demo account and `message` above the form when it is not empty.
std::string sign_in_page(std::string_view destination, const std::optional<std::string>& demo_email,
                         std::string_view message);
// What the browser shows once signed in: it goes on to the return link by itself, and offers
// it as a link too should the browser ask first.
std::string signed_in_page(std::string_view email, std::string_view return_link);
// A destination that is not the agent's return link.
std::string refused_destination_page();

}  // namespace framewell::test_support
