/*
 * Takes a page's call from its name to its JSON reply: the permission table is asked first, then
 * the name is split into component and operation, and a handler is picked from those. One entry
 * point runs the work on the calling thread and waits for the opener by turning the default main
 * context. The other never waits for the opener or the updater: it hands the opener its reply
 * callback, queues the updater's long operations on the host's worker, and answers the rest before
 * it returns.
 */
#include "platform/components/components.h"

#include <glib.h>

#include <limits>
#include <optional>
#include <string>

#include "base/arguments.h"
#include "platform/components/opener.h"
#include "platform/components/permission_table.h"
#include "platform/components/resources.h"
#include "platform/components/store.h"
#include "platform/components/updater.h"
#include "platform/machine.h"

namespace framewell::platform::components {

namespace {

using arguments::read_argument_as;
using arguments::read_string_argument;

// Success without a value becomes JSON null, and a failure keeps its text.
Result<json::Json> null_or_error(Result<void> result) {
  if (!result) return fail(std::move(result.error()));
  return json::Json();
}

Result<json::Json> event_call(std::string_view operation, const json::Json& args,
                              std::string_view window_label, ComponentHost& host) {
  auto event = read_string_argument(args, "event", operation);
  if (!event) return fail(std::move(event.error()));
  // The caller lets through listen and unlisten alone, so whatever isn't listen is unlisten from
  // here on.
  if (operation == "listen") {
    auto id = host.listen(*event, window_label);
    if (!id) return fail(std::move(id.error()));
    return *id;
  }
  auto id = read_argument_as<std::uint64_t>(args, "id", operation, json::read_u64);
  if (!id) return fail(std::move(id.error()));
  return null_or_error(host.unlisten(*event, *id));
}

Result<json::Json> os_call(std::string_view operation) {
  if (operation == "platform" || operation == "os_type") return std::string(os_platform());
  if (operation == "family") return "unix";
  if (operation == "arch") return machine_architecture();
  if (operation == "exe_extension") return "";
  if (operation == "version") {
    return read_machine_snapshot().os_version.value_or("Unknown");
  }
  // An operation that matched nothing above is answered as the locale, so a newly granted os
  // operation needs its own branch before this line.
  auto locale = user_locale();
  return locale ? json::Json(*locale) : json::Json();
}

Result<json::Json> process_call(std::string_view operation, const json::Json& args,
                                ComponentHost& host) {
  if (operation == "restart") return null_or_error(host.restart());
  auto code = read_argument_as<std::int64_t>(args, "code", operation, json::read_i64);
  if (!code) return fail(std::move(code.error()));
  // The code is read as 64 bits first so that one outside the int range is refused: narrowed by
  // the cast below, 4294967296 would become 0 and read as a successful exit.
  if (*code < std::numeric_limits<std::int32_t>::min() ||
      *code > std::numeric_limits<std::int32_t>::max()) {
    return fail(arguments::invalid("code", operation, json::invalid_value(args.at("code"), "i32")));
  }
  host.exit(static_cast<int>(*code));
  return json::Json();
}

// Both parts are views into the call's name, so a Target must not outlive that string.
struct Target {
  std::string_view component;
  std::string_view operation;
};

// A granted name is always "plugin:<component>|<operation>".
Target target_of(std::string_view name) {
  // "plugin:os|arch" leaves "os|arch", split at the bar into "os" and "arch".
  const std::string_view target = name.substr(COMPONENT_PREFIX.size());
  const std::size_t bar = target.find('|');
  return {target.substr(0, bar), target.substr(bar + 1)};
}

bool opener_call(const Target& target) {
  return target.component == "opener" && target.operation == "open_url";
}

// The synchronous form for callers that run the default main context themselves: the
// opener's answer comes from that context, within its bound.
Result<json::Json> open_url_and_wait(std::string_view operation, const json::Json& args,
                                     ComponentHost& host) {
  // Filled by the callback, which may run inside opener::call itself (a refused address), and then
  // the loop is skipped. Otherwise each turn blocks until the context has work, and this local
  // stays alive because the function can't return before it is set.
  std::optional<Result<json::Json>> outcome;
  opener::call(
      operation, args, [&outcome](Result<json::Json> done) { outcome = std::move(done); },
      &host.events());
  while (!outcome) g_main_context_iteration(nullptr, TRUE);
  return std::move(*outcome);
}

// The updater's check is left out, so it isn't queued and ends in the "not available" reply.
bool slow(const Target& target) {
  return target.component == "updater" && target.operation != "check";
}

Result<json::Json> call_granted(std::string_view name, const Target& target, const json::Json& args,
                                std::string_view window_label, ComponentHost& host,
                                std::stop_token shutdown) {
  const auto [component, operation] = target;

  if (component == "store") return store::call(operation, args);
  if (component == "event" && (operation == "listen" || operation == "unlisten")) {
    return event_call(operation, args, window_label, host);
  }
  if (opener_call(target)) return open_url_and_wait(operation, args, host);
  if (component == "os") return os_call(operation);
  if (component == "process") return process_call(operation, args, host);
  if (component == "resources") {
    auto rid = read_argument_as<std::uint32_t>(args, "rid", operation, json::read_u32);
    if (!rid) return fail(std::move(rid.error()));
    return null_or_error(resources().close(*rid));
  }
  // The token is the worker's when route queued the job; through call it is empty, and nothing can
  // ask the updater to stop.
  if (slow(target)) {
    return updater::call(operation, args, resources(), host.events(), std::move(shutdown));
  }
  return fail("{} is not available", name);
}

}  // namespace

std::string_view os_platform() {
  return "linux";
}

Result<json::Json> call(std::string_view name, const json::Json& args,
                        std::string_view window_label, ComponentHost& host) {
  // Must come before target_of, which relies on the shape of a granted name.
  if (auto allowed = authorize(name, window_label); !allowed) return fail(allowed.error());
  return call_granted(name, target_of(name), args, window_label, host, {});
}

void route(std::string_view name, const json::Json& args, std::string_view window_label,
           ComponentHost& host, Reply reply) {
  if (auto allowed = authorize(name, window_label); !allowed) return reply(fail(allowed.error()));
  const Target target = target_of(name);
  // Answered from the main loop once the opener has had its chance to fail, so this (the
  // GTK main) thread never waits for it.
  if (opener_call(target)) {
    return opener::call(target.operation, args, std::move(reply), &host.events());
  }
  if (!slow(target)) return reply(call_granted(name, target, args, window_label, host, {}));
  // The job runs after this function has returned, so it owns copies of the name, arguments and
  // label. The target is worked out again because the one above views the caller's string. The
  // host is held by reference and must outlive the job.
  host.run_slow([name = std::string(name), args, label = std::string(window_label), &host,
                 reply = std::move(reply)](std::stop_token shutdown) mutable {
    reply(call_granted(name, target_of(name), args, label, host, std::move(shutdown)));
  });
}

}  // namespace framewell::platform::components
