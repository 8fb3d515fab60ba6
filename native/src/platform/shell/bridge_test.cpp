/*
 * These tests fix the wire format between page and native side: which posted texts are accepted as
 * calls, how calls nested too deep are refused, and the exact script text of replies and events.
 * The last test drives the event router together with its listener registry, the way the page's
 * listen and unlisten calls do.
 */
#include "platform/shell/bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/text/json_nesting.h"
#include "platform/shell/shell.h"

namespace framewell::platform::shell {
namespace {

// Each case breaks one rule at a time: an id given as text or as a fraction, a missing id, a name
// that is no string, arguments that are an array, a document that is no object. Arguments that are
// left out or null count as an empty object.
TEST(PageMessage, ReadsTheCallOrSaysWhatIsWrong) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":1,"name":"get_sync_status","args":{}})", true},
      {R"({"id":2,"name":"init_sync"})", true},
      {R"({"id":3,"name":"x","args":null})", true},
      {R"({"id":"1","name":"x","args":{}})", false},
      {R"({"id":1.5,"name":"x","args":{}})", false},
      {R"({"name":"x","args":{}})", false},
      {R"({"id":1,"name":7})", false},
      {R"({"id":1,"name":"x","args":[1]})", false},
      {R"([1,2])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = parse_page_message(c.text);
    EXPECT_EQ(message.has_value(), c.ok);
    if (message) {
      // Handlers look arguments up without checking the type first, so an accepted message must
      // carry an object even when the page sent none.
      EXPECT_TRUE(message->args.is_object());
    }
  }
  auto message = parse_page_message(R"({"id":9,"name":"set_cleanup_config","args":{"a":[1]}})");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, 9);
  EXPECT_EQ(message->name, "set_cleanup_config");
  EXPECT_EQ(message->args, json::Json::parse(R"({"a":[1]})"));
}

// A page can post any text; a document this deep used to overflow the stack when written out.
TEST(PageMessage, ArgumentsNestedTooDeepAreRefusedWithAnAnswer) {
  constexpr std::size_t kLevels = 100'000;
  // The brackets are balanced, so the text is well-formed JSON and depth is the one thing wrong
  // with it.
  const std::string deep = std::string(kLevels, '[') + std::string(kLevels, ']');
  auto message =
      parse_page_message(R"({"id":7,"name":"set_cleanup_config","args":{"a":)" + deep + "}}");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, 7);
  EXPECT_EQ(message->name, "set_cleanup_config");
  ASSERT_TRUE(message->refused);
  // The refusal has to carry the reader's own reason, since this text is what the page's rejected
  // promise receives.
  EXPECT_NE(message->refused->find("recursion limit exceeded"), std::string::npos)
      << *message->refused;
  EXPECT_TRUE(message->args.empty());
  EXPECT_TRUE(reply_script(message->id, fail(*message->refused))
                  .starts_with("window.__VELTO__.__reply(7, false, \"message arguments refused"));

  // Nothing to answer: no id at the top, or not even well-formed.
  EXPECT_FALSE(parse_page_message(deep));
  EXPECT_FALSE(parse_page_message(std::string(kLevels, '[')));
  // Within the limit nothing is refused.
  auto shallow = parse_page_message(R"({"id":8,"name":"x","args":{"a":)" + std::string(100, '[') +
                                    std::string(100, ']') + "}}");
  // Two objects around 100 arrays make 102 levels, which is still below the limit.
  ASSERT_TRUE(shallow);
  EXPECT_FALSE(shallow->refused);
}

// Too deep is refused wherever the depth sits and whatever follows it: the call is answered
// when its id and name come before the limit, and refused with the reason otherwise.
TEST(PageMessage, NestingPastTheLimitIsRefusedWherever) {
  // arrays(2) gives "[[]]": balanced nesting of exactly the asked depth.
  const auto arrays = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // No object is ever closed. The limit is reached long before the text runs out, so the case must
  // be reported as too deep and not as malformed.
  std::string objects_cut_short;
  for (int i = 0; i < 100'000; ++i) objects_cut_short += R"({"a":)";
  // The prefix leaves two objects open, the document and "args". That is why complete cases append
  // "}}", and why MAX_NESTING - 2 arrays bring the total to exactly MAX_NESTING, the first depth
  // that is refused.
  const std::string call = R"({"id":3,"name":"get_status","args":{"a":)";
  struct Case {
    const char* name;
    std::string text;
    bool answered;  // named, with the refusal as its answer
  };
  const Case cases[] = {
      {"arguments at the limit", call + arrays(json::MAX_NESTING - 2) + "}}", true},
      {"200 levels of arguments", call + arrays(200) + "}}", true},
      {"arguments cut short deep down", call + objects_cut_short, true},
      {"id and name after the deep arguments",
       R"({"args":{"a":)" + arrays(200) + R"(},"id":3,"name":"get_status"})", false},
      {"the document itself", arrays(200), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = parse_page_message(c.text);
    const std::string refusal = std::string(json::NESTING_REFUSED);
    if (c.answered) {
      ASSERT_TRUE(message) << message.error();
      EXPECT_EQ(message->id, 3);
      EXPECT_EQ(message->name, "get_status");
      EXPECT_EQ(message->refused, "message arguments refused: " + refusal);
    } else {
      // Without an id there is no pending call to settle, so the whole message fails instead of
      // coming back as a refused call.
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error(), "message refused: " + refusal);
    }
  }
}

// "status" is inserted before "blockers" and must stay there; an object that sorts its keys would
// swap them. The quotes inside the error text check that a failure is escaped as a JSON string.
TEST(ReplyScript, ResolvesWithTheValueInItsOrderOrRejectsWithTheText) {
  json::OrderedJson record;
  record["status"] = "Idle";
  record["blockers"] = json::OrderedJson::array();
  EXPECT_EQ(reply_script(4, record),
            R"(window.__VELTO__.__reply(4, true, {"status":"Idle","blockers":[]});)");
  EXPECT_EQ(reply_script(5, fail("Workspace URL must use \"HTTP\" or HTTPS")),
            R"(window.__VELTO__.__reply(5, false, "Workspace URL must use \"HTTP\" or HTTPS");)");
  // Text that is not UTF-8 still gives a valid script.
  EXPECT_EQ(reply_script(6, json::OrderedJson(std::string("a\xff"))),
            "window.__VELTO__.__reply(6, true, \"a\xEF\xBF\xBD\");");
}

TEST(EventScript, NamesTheEventAndCarriesThePayload) {
  EXPECT_EQ(event_script("screenpipe-status", json::Json{{"state", "Running"}}),
            R"(window.__VELTO__.__event("screenpipe-status", {"state":"Running"});)");
  // A null payload is written out as null, so the page's handler still gets an argument.
  EXPECT_EQ(event_script("sync-auth-expired", nullptr),
            R"(window.__VELTO__.__event("sync-auth-expired", null);)");
}

TEST(BridgeScript, CarriesThePlatformAndWhetherUpdatesAreConfigured) {
  for (bool updates : {true, false}) {
    SCOPED_TRACE(updates);
    std::string script = bridge_script("linux", updates);
    EXPECT_NE(script.find("platform: \"linux\""), std::string::npos);
    EXPECT_NE(script.find(updates ? "updates: true," : "updates: false,"), std::string::npos);
    // No "@" may be left over, which shows that both placeholders were filled in.
    EXPECT_EQ(script.find('@'), std::string::npos);
  }
}

TEST(EventComponent, ListensAndUnlistensByIdAndRefusesOtherComponents) {
  EventListeners listeners;
  auto events_only = events_only_plugin_router(listeners);
  // This router answers before it returns.
  auto router = [&](std::string_view name, const json::Json& args, std::string_view label) {
    // The slot stays empty until the reply runs. Calling value() on it throws if the router kept
    // the reply for later, so the test fails instead of using a missing answer.
    std::optional<Result<json::Json>> answer;
    events_only(name, args, label,
                [&](Result<json::Json> outcome) { answer = std::move(outcome); });
    return std::move(answer.value());
  };
  auto first = router("plugin:event|listen", {{"event", "tick"}}, "main");
  auto second = router("plugin:event|listen", {{"event", "tick"}}, "main");
  ASSERT_TRUE(first && second);
  // Two listeners on the same event get different ids, so that each can be removed without
  // touching the other.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(listeners.has_listener("tick"));
  EXPECT_FALSE(listeners.has_listener("tock"));

  EXPECT_EQ(router("plugin:event|unlisten", {{"event", "tick"}, {"id", *first}}, "main"),
            json::Json(nullptr));
  // The event still counts as listened to after the first id is gone; it ends with the second.
  EXPECT_TRUE(listeners.has_listener("tick"));
  EXPECT_TRUE(router("plugin:event|unlisten", {{"event", "tick"}, {"id", *second}}, "main"));
  EXPECT_FALSE(listeners.has_listener("tick"));

  EXPECT_FALSE(router("plugin:event|listen", json::Json::object(), "main"));
  // A negative id is an integer but not an unsigned one, and is refused before the registry is
  // asked.
  EXPECT_FALSE(router("plugin:event|unlisten", {{"event", "tick"}, {"id", -1}}, "main"));
  EXPECT_EQ(router("plugin:store|load", {{"path", "settings.json"}}, "main").error(),
            "Command plugin:store|load not allowed by ACL");
}

}  // namespace
}  // namespace framewell::platform::shell
