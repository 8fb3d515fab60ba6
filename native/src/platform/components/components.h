// The shell components the page calls by name, "plugin:<component>|<operation>": the
// key-value store, events, the URL opener, OS information, process control and the
// resource table. The shell hands every such call to `call`, which first checks the
// command permission table, then runs the operation and gives its JSON reply or a text.
//
// What only the live shell can do (subscribe the page to events, send it events, end or
// restart the program, run slow work off the main loop) reaches it through ComponentHost.
// `call` may run on any thread; the host's methods run on that same thread, so the host
// moves to the main loop whatever must happen there. The shell enters through `route`,
// which answers at once except for the updater's download and install: those run on the
// host's worker and answer from there.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "platform/events.h"

namespace framewell::platform::components {

class ComponentHost {
 public:
  virtual ~ComponentHost() = default;
  // Subscribes the page in `window_label` to `event`; the id names the subscription.
  virtual Result<std::uint64_t> listen(std::string_view event, std::string_view window_label) = 0;
  virtual Result<void> unlisten(std::string_view event, std::uint64_t id) = 0;
  // Asks the shell to end the program with `code` (the exit run event still runs).
  virtual void exit(int code) = 0;
  // Asks the shell to start the program again and end this instance.
  virtual Result<void> restart() = 0;
  // Where component events go: the progress of an update's download, an opener that
  // failed after its call was answered. It stays valid while the default main context runs.
  virtual EventSink& events() = 0;
  // Runs `job` on the host's own worker thread, after the jobs before it, and returns at
  // once. At shutdown the job's stop token is requested and the worker is joined, so a job
  // must give up promptly when asked; a job handed over after that runs at once with its
  // token already requested.
  using SlowJob = std::move_only_function<void(std::stop_token)>;
  virtual void run_slow(SlowJob job) = 0;
};

// Operations served here:
//   store|*          see platform/components/store.h
//   event|listen {event} -> id;  event|unlisten {event, id} -> null
//   opener|open_url {url} -> null (mailto:, tel:, http://, https:// only; see opener.h)
//   os|platform, os_type, family, arch, exe_extension, version, locale -> text (locale: or null)
//   process|exit {code} -> null;  process|restart {} -> null
//   resources|close {rid} -> null
//   updater|download {rid, event?}, install {rid}, download_and_install {rid, event?} -> null
//     (see platform/components/updater.h; run here on the calling thread, however long)
//     (call() answers open_url by running the default main context until the opener's answer;
//     only a caller that runs that context may use it)
// Every other granted operation (windows, menus, tray, images, paths, ...) fails
// with "<name> is not available"; names the table does not grant fail with
// "Command <name> not allowed by ACL".
Result<json::Json> call(std::string_view name, const json::Json& args,
                        std::string_view window_label, ComponentHost& host);

// The shell's entry: `reply` is called once, at once on the calling thread, except for
// opener|open_url, which replies later from the default main context (see opener.h), and
// the updater's operations, which run through host.run_slow() and reply from its worker.
using Reply = std::move_only_function<void(Result<json::Json>)>;
void route(std::string_view name, const json::Json& args, std::string_view window_label,
           ComponentHost& host, Reply reply);

// The platform name the page sees at once, without a call: "linux" on this build.
std::string_view os_platform();

}  // namespace framewell::platform::components
