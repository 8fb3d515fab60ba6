// The desktop shell: one GtkApplication (single instance over D-Bus unless turned off), the
// window "main" with a WebKitGTK view of the page, the page's files served from memory
// through the program's own URI scheme with the content-security policy as a response
// header, the __VELTO__ bridge injected into that page and the page's calls routed to the
// program.
//
// Threads: GTK runs on the thread that calls run(). Replies and events may be sent from any
// thread; they reach the page on the GTK thread in the order they were sent, replies and
// events alike. Window operations requested from other threads are carried out there too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "platform/displays.h"
#include "platform/events.h"
#include "platform/shell/assets.h"
#include "platform/window.h"

namespace framewell::platform::shell {

// The program's own URI scheme and the origin its pages have.
inline constexpr std::string_view PAGE_SCHEME = "velto";
inline constexpr std::string_view PAGE_ORIGIN = "velto://app";

struct WindowConfig {
  std::string label{MAIN_WINDOW_LABEL};
  // A path of the page, as the window opens it.
  std::string url = "index.html";
  std::string title;
  int width = 800;
  int height = 600;
  bool center = false;
  bool resizable = true;
};

// A borrowed RGBA image (8 bits per channel, rows from the top, alpha not premultiplied).
struct Icon {
  const unsigned char* rgba = nullptr;
  int width = 0;
  int height = 0;
};

struct ShellConfig {
  // The D-Bus name of the application ("com.velto.velto-framewell").
  std::string identifier;
  std::string product_name;
  WindowConfig window;
  std::string content_security_policy;
  const EmbeddedAssetTable* assets = nullptr;
  Icon window_icon;
  // A second launch hands over to the running instance and ends.
  bool single_instance = true;
  // Where the page's local storage lives; empty keeps it in memory (tests).
  std::filesystem::path web_data_directory;
  // What __VELTO__.platform answers.
  std::string platform = "linux";
  // What __VELTO__.updates answers: whether this build can verify updates, so the page
  // looks for one at start.
  bool updates_configured = true;
  // The program's command line, its name first; a running instance receives a second
  // launch's command line instead of the second instance starting.
  std::vector<std::string> arguments;
};

// One call of the page to a program command. `reply` may be called from any thread, once;
// the value's keys reach the page in their order.
struct Invocation {
  std::string name;
  json::Json args;
  std::string window_label;
  std::function<void(Result<json::OrderedJson>)> reply;
};

// The program's commands: true when the name is one of them (then `reply` is called once,
// now or later, from any thread); false leaves the call to the shell, which refuses it with
// "Command {name} not found".
using ProgramCommands = std::function<bool(Invocation&)>;

// Calls named "plugin:<component>|<operation>", taken on the GTK thread. `reply` is called
// once, from any thread: most components answer before the router returns, a slow one (an
// update's download) later from its own worker.
using PluginReply = std::move_only_function<void(Result<json::Json>)>;
using PluginRouter = std::function<void(std::string_view name, const json::Json& args,
                                        std::string_view window_label, PluginReply reply)>;

class Shell;

struct ShellHooks {
  // Runs once on the GTK thread when the loop is ready and the window exists. A failure
  // ends the program with status 101 and "Failed to setup app: error encountered during
  // setup hook: <text>" on standard error.
  std::function<Result<void>(Shell&)> setup;
  // The exit run event: runs on the GTK thread after the loop ended, whatever asked for it.
  std::function<void()> on_exit;
  // The first ending signal (SIGTERM, SIGINT, SIGHUP) while the loop runs, on the GTK
  // thread: asks for the exit as the tray's Quit does. Unset, or at a second signal, the
  // loop ends with status 0 at once (the exit run event still follows).
  std::function<void(Shell&)> on_ending_signal;
  // The links (every argument after the program's name, as given) of a launch: the first
  // launch's before setup runs, a later launch's while the program runs. GTK thread.
  std::function<void(std::vector<std::string> links)> open_links;
};

// The argument a WebDriver session passes to the program it starts (in the session's
// "webkitgtk:browserOptions" args). Not a link.
inline constexpr std::string_view AUTOMATION_ARGUMENT = "--automation";

// Whether the window may be driven by WebDriver: only when the program was started by the
// WebDriver service, which passes AUTOMATION_ARGUMENT and points the web engine's remote
// inspector at itself (`inspector_server`, the value of WEBKIT_INSPECTOR_SERVER). The
// argument alone, given by anyone else, does not open the window to automation.
bool automation_requested(const std::vector<std::string>& arguments, const char* inspector_server);

// Which events the page listens to, by listener id. The page's bridge keeps the handlers;
// this side only knows whether an event is worth sending.
class EventListeners {
 public:
  std::uint64_t listen(std::string event);
  void unlisten(const std::string& event, std::uint64_t id);
  bool has_listener(const std::string& event) const;
  // A reloaded page starts with no handlers.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

// The shell's own component: "plugin:event|listen" {event} -> id and
// "plugin:event|unlisten" {event, id} -> null. Nothing when `name` is another call.
std::optional<Result<json::Json>> route_event_plugin(EventListeners& listeners,
                                                     std::string_view name, const json::Json& args);

// The component router of a shell with no other components: events, and "Command {name}
// not allowed by ACL" for everything else.
PluginRouter events_only_plugin_router(EventListeners& listeners);

class Shell final : public EventSink, public Windows {
 public:
  // Starts nothing: run() does. Calls go nowhere until the routes below are set; the
  // component router starts as events_only_plugin_router.
  Shell(ShellConfig config, ShellHooks hooks);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Before run(), on the thread that will run it.
  void set_program_commands(ProgramCommands commands);
  void set_plugin_router(PluginRouter plugins);

  // Runs the event loop until exit() (or, without close-to-tray, the window closing); then
  // runs the exit hook and returns the exit status. Once per Shell.
  int run();
  // After run() returned 101: the line it wrote to standard error ("Failed to setup app:
  // error encountered during setup hook: {}" with the hook's text); nothing otherwise.
  std::optional<std::string> setup_failure_message() const;
  // Any thread. Asks the loop to end with `status`.
  void exit(int status);

  // EventSink, any thread: reaches the page only while it listens to `name`.
  void emit(std::string_view name, const json::Json& payload) override;
  // The same sink, usable after this Shell is gone (events are then dropped).
  std::shared_ptr<EventSink> shared_event_sink();
  // Windows, any thread.
  std::shared_ptr<Window> get_window(std::string_view label) override;
  // The desktop's monitors, asked on the GTK thread from any thread (waiting at most a
  // second); usable after this Shell is gone (it then fails).
  std::shared_ptr<DisplaySource> display_source();

  // Any thread. Operations on window "main"; failures are ignored.
  void show_and_focus_main();
  void hide_main();
  void minimize_main();
  // GTK thread, from setup: a close request for "main" hides it instead of closing it.
  void attach_close_to_tray();

  EventListeners& listeners();
  // Any thread: runs `task` on the GTK thread, after everything posted before it.
  void post(std::function<void()> task);

  // For tests and measurements, GTK thread: the GtkWindow* and WebKitWebView* of "main".
  void* native_window() const;
  void* native_web_view() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace framewell::platform::shell
