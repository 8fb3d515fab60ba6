// The page's side of the transport: the script injected into the page as `window.__VELTO__`
// (invoke, listen, platform, updates), the messages it posts to the native side and the scripts the
// native side runs in the page to answer a call or deliver an event.
//
// Wire format: the page posts JSON text {id, name, args} to the message handler "velto";
// the native side answers with __VELTO__.__reply(id, ok, value) (the error text when ok is
// false) and pushes events with __VELTO__.__event(name, payload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::platform::shell {

// The name of the script message handler the page posts to.
inline constexpr std::string_view MESSAGE_HANDLER_NAME = "velto";

// The script injected at document start into the main frame of the program's own pages.
// `platform` is what __VELTO__.platform answers ("linux" here); `updates_configured` what
// __VELTO__.updates answers.
std::string bridge_script(std::string_view platform, bool updates_configured = true);

struct PageMessage {
  std::int64_t id = 0;
  std::string name;
  json::Json args;  // always an object; empty when `refused`
  // Set when the call is readable (id and name) but its arguments are not acceptable, such
  // as nested deeper than JSON documents may be: the call is answered with this failure.
  std::optional<std::string> refused;
};

// Reads one posted message. Fails with a short reason when the text is not a JSON object
// with an integer id, a text name and (when present) an object of arguments. A document
// nested deeper than the JSON reader allows is never built (writing it out would overflow
// the stack); its id and name are still read so the call can be refused.
Result<PageMessage> parse_page_message(std::string_view text);

// Settles the page's pending call `id`: resolved with the value (keys in their order), or
// rejected with the failure's text.
std::string reply_script(std::int64_t id, const Result<json::OrderedJson>& outcome);
std::string event_script(std::string_view event, const json::Json& payload);

}  // namespace framewell::platform::shell
