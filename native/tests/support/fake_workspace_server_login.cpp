#include "support/fake_workspace_server_login.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "platform/notifications.h"

namespace framewell::test_support {
namespace {

constexpr std::string_view kReturnLinkPrefix = "velto-recorder://callback?state=";
constexpr std::size_t kMaxStateLength = 128;

// Works byte by byte and leaves only unreserved characters as they are, so a value can never end
// its own pair: "a b&c" becomes "a%20b%26c".
std::string form_encode(std::string_view text) {
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return encoded;
}

std::string escape(std::string_view text) {
  return platform::escape_markup(text);
}

// Callers must escape whatever they put into `head` and `body`. Doubled braces in the style rules
// are how fmt writes a literal brace.
std::string page(std::string_view title, std::string_view head, std::string_view body) {
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width\">{}<title>{}</title>"
      "<style>body{{font-family:sans-serif;max-width:26rem;margin:3rem auto;padding:0 1rem}}"
      "label,input,button{{display:block;width:100%;box-sizing:border-box}}"
      "input{{margin:.3rem 0 1rem;padding:.5rem}}button{{padding:.6rem;margin:.5rem 0}}"
      ".message{{color:#a00}}</style></head><body><h1>{}</h1>{}</body></html>",
      head, escape(title), escape(title), body);
}

}  // namespace

// The prefix is compared with regard to case. Because the state admits neither "&" nor "#", a link
// that passes has no fragment yet, which return_link_with_session relies on.
bool is_agent_return_link(std::string_view destination) {
  if (!destination.starts_with(kReturnLinkPrefix)) return false;
  const std::string_view state = destination.substr(kReturnLinkPrefix.size());
  return !state.empty() && state.size() <= kMaxStateLength &&
         std::ranges::all_of(state, [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
         });
}

// Expects a destination that passed is_agent_return_link and a session holding all five keys,
// since at() throws on a missing one. "...state=abc" becomes
// "...state=abc#access_token=...&refresh_token=..." and so on.
std::string return_link_with_session(std::string_view destination, const nlohmann::json& session) {
  std::string link(destination);
  char separator = '#';
  for (const char* key : {"access_token", "refresh_token", "expires_at", "user_id", "email"}) {
    const auto& value = session.at(key);
    // A string is taken without its JSON quotes; anything else, such as a numeric expiry, is
    // written as its JSON text.
    link += fmt::format("{}{}={}", separator, key,
                        form_encode(value.is_string() ? value.get<std::string>() : value.dump()));
    separator = '&';
  }
  return link;
}

std::string sign_in_page(std::string_view destination, const std::optional<std::string>& demo_email,
                         std::string_view message) {
  const std::string hidden =
      fmt::format("<input type=\"hidden\" name=\"destination\" value=\"{}\">", escape(destination));
  std::string body;
  if (!message.empty()) {
    body += fmt::format("<p class=\"message\" role=\"alert\">{}</p>", escape(message));
  }
  body += "<p>Sign in to go back to Velto Workspace.</p>";
  // A form of its own, because the required e-mail and password fields of the other one would keep
  // the browser from submitting it empty.
  if (demo_email) {
    body += fmt::format(
        "<form method=\"post\" action=\"/login\">{}<input type=\"hidden\" name=\"demo\" "
        "value=\"1\"><button type=\"submit\">Continue as the demo user ({})</button></form>"
        "<p>or</p>",
        hidden, escape(*demo_email));
  }
  body += fmt::format(
      "<form method=\"post\" action=\"/login\">{}"
      "<label for=\"email\">E-mail</label><input id=\"email\" name=\"email\" type=\"email\" "
      "autocomplete=\"username\" required>"
      "<label for=\"password\">Password</label><input id=\"password\" name=\"password\" "
      "type=\"password\" autocomplete=\"current-password\" required>"
      "<button type=\"submit\">Sign in</button></form>",
      hidden);
  return page("Velto Workspace sign-in (stand-in)", "", body);
}

std::string signed_in_page(std::string_view email, std::string_view return_link) {
  // Escaped once for both attributes below; the browser turns "&amp;" back into "&" when it
  // follows either.
  const std::string link = escape(return_link);
  return page("Signed in", fmt::format("<meta http-equiv=\"refresh\" content=\"0;url={}\">", link),
              fmt::format("<p>Signed in as {}. Returning you to Velto Workspace.</p>"
                          "<p><a id=\"return-link\" href=\"{}\">Open Velto Workspace</a> if "
                          "nothing happens.</p>",
                          escape(email), link));
}

std::string refused_destination_page() {
  return page("Velto Workspace sign-in (stand-in)", "",
              "<p class=\"message\" role=\"alert\">This sign-in link does not lead back to Velto "
              "Workspace. Start the sign-in again from the app.</p>");
}

}  // namespace framewell::test_support
