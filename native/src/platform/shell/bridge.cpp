#include "platform/shell/bridge.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/text/json_nesting.h"

namespace framewell::platform::shell {

namespace {

// The page's calls wait in `pending` until the native side answers them; event handlers
// are kept per event and listener id, and the native side keeps the same ids so that it
// only sends events somebody listens to. The object is frozen so the page cannot replace
// the transport by accident.
constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.__VELTO__) return;
  const pending = new Map();
  const handlers = new Map();
  let nextId = 1;
  const post = (message) =>
    window.webkit.messageHandlers.velto.postMessage(JSON.stringify(message));
  const invoke = (name, args = {}) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post({ id, name, args });
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  const bridge = {
    invoke,
    async listen(event, handler) {
      const id = await invoke("plugin:event|listen", { event });
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      return async () => {
        const listeners = handlers.get(event);
        if (!listeners || !listeners.delete(id)) return;
        await invoke("plugin:event|unlisten", { event, id });
      };
    },
    platform: "@PLATFORM@",
    updates: @UPDATES@,
    __reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    __event(event, payload) {
      const listeners = handlers.get(event);
      if (!listeners) return;
      for (const handler of [...listeners.values()]) {
        try {
          handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  };
  Object.defineProperty(window, "__VELTO__", {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
  });
})();
)JS";

// Invalid UTF-8 in a value must not stop the reply: it is replaced, as the page would see
// it after a round trip through JSON anyway.
template <typename Value>
std::string to_script_json(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

std::string bridge_script(std::string_view platform, bool updates_configured) {
  std::string script(kBridgeScript);
  const auto fill = [&script](std::string_view placeholder, std::string_view value) {
    script.replace(script.find(placeholder), placeholder.size(), value);
  };
  fill("@PLATFORM@", platform);
  fill("@UPDATES@", updates_configured ? "true" : "false");
  return script;
}

namespace {

// Reads only the top level's "id" and "name" of a document, building nothing, and stops
// where the nesting reaches json::MAX_NESTING: the page writes "id" and "name" before
// "args", so a call whose arguments are nested too deep can still be named and answered.
class TopLevelCall : public json::Json::json_sax_t {
 public:
  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t value) override {
    if (at_top() && key_ == "id") id = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (at_top() && key_ == "id" && value <= static_cast<number_unsigned_t>(INT64_MAX)) {
      id = static_cast<std::int64_t>(value);
    }
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& value) override {
    if (at_top() && key_ == "name") name = value;
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t& value) override {
    if (at_top()) key_ = value;
    return true;
  }
  bool end_object() override {
    nesting_.leave();
    return true;
  }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override {
    nesting_.leave();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool enter() {
    if (nesting_.enter()) return true;
    too_deep = true;
    return false;
  }
  bool at_top() const { return nesting_.depth() == 1; }
  json::Nesting nesting_;
  std::string key_;
};

}  // namespace

Result<PageMessage> parse_page_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    // Refused for its nesting: answer the call if it can be named before the limit.
    TopLevelCall call;
    const bool complete = json::Json::sax_parse(text, &call);
    if ((complete || call.too_deep) && call.id && call.name) {
      return PageMessage{*call.id, std::move(*call.name), json::Json::object(),
                         fmt::format("message arguments refused: {}", parsed.error())};
    }
    if (call.too_deep) return fail("message refused: {}", parsed.error());
    return fail("message is not a JSON object");
  }
  json::Json& document = *parsed;
  if (!document.is_object()) return fail("message is not a JSON object");
  auto id = document.find("id");
  if (id == document.end() || !id->is_number_integer()) return fail("message has no integer id");
  auto name = document.find("name");
  if (name == document.end() || !name->is_string()) return fail("message has no name");
  PageMessage message;
  message.id = id->get<std::int64_t>();
  message.name = name->get<std::string>();
  message.args = json::Json::object();
  if (auto args = document.find("args"); args != document.end() && !args->is_null()) {
    if (!args->is_object()) return fail("message arguments are not an object");
    message.args = std::move(*args);
  }
  return message;
}

std::string reply_script(std::int64_t id, const Result<json::OrderedJson>& outcome) {
  if (outcome) {
    return fmt::format("window.__VELTO__.__reply({}, true, {});", id, to_script_json(*outcome));
  }
  return fmt::format("window.__VELTO__.__reply({}, false, {});", id,
                     to_script_json(json::Json(outcome.error())));
}

std::string event_script(std::string_view event, const json::Json& payload) {
  return fmt::format("window.__VELTO__.__event({}, {});", to_script_json(json::Json(event)),
                     to_script_json(payload));
}

}  // namespace framewell::platform::shell
