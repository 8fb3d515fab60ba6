/*
 * Runs the program's single GTK window with a WebKit view and connects the page to the native
 * side. GLib callbacks work on a shared State; work from elsewhere enters through its post queue,
 * which is drained in order on the GTK thread. A page message goes through on_message and handle
 * to the plugin router or the program's commands, and the reply returns through the queue as a
 * script. run() installs the signal watches, turns the loop and closes the queue when it ends;
 * setup runs inside the loop, at the first activation.
 */
#include "platform/shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/standard_error.h"
#include "observability/log.h"
#include "platform/shell/bridge.h"
#include "platform/shell/content_policy.h"

namespace framewell::platform::shell {

namespace {

constexpr std::string_view kLogTarget = "framewell_poc_lib::platform::shell";

// The character after the origin must be a "/" or the end of the text. A plain prefix test would
// also accept an address whose host merely begins with the same letters. A null address is
// refused.
bool is_own_page(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view text(uri);
  return text.starts_with(PAGE_ORIGIN) &&
         (text.size() == PAGE_ORIGIN.size() || text[PAGE_ORIGIN.size()] == '/');
}

}  // namespace

// An unset and an empty address both refuse before any argument is looked at. Arguments are
// compared whole, so "--automation=1" does not count.
bool automation_requested(const std::vector<std::string>& arguments, const char* inspector_server) {
  if (inspector_server == nullptr || *inspector_server == '\0') return false;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    if (arguments[index] == AUTOMATION_ARGUMENT) return true;
  }
  return false;
}

// ---- listeners -------------------------------------------------------------------------

std::uint64_t EventListeners::listen(std::string event) {
  std::lock_guard lock(mutex_);
  // One counter serves all events and clear() does not reset it, so a late unlisten from an
  // earlier page cannot hit an id given to the page that followed.
  std::uint64_t id = next_id_++;
  listeners_[std::move(event)].insert(id);
  return id;
}

// The event's entry goes with its last id, because has_listener asks merely whether the entry
// exists. An unknown event or id changes nothing.
void EventListeners::unlisten(const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = listeners_.find(event);
  if (found == listeners_.end()) return;
  found->second.erase(id);
  if (found->second.empty()) listeners_.erase(found);
}

bool EventListeners::has_listener(const std::string& event) const {
  std::lock_guard lock(mutex_);
  return listeners_.contains(event);
}

void EventListeners::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

// Three outcomes: nothing when the name is not one of the two event commands, so the caller can
// try something else; a failure when it is one but its arguments are wrong; otherwise the listener
// id for listen and null for unlisten.
std::optional<Result<json::Json>> route_event_plugin(EventListeners& listeners,
                                                     std::string_view name,
                                                     const json::Json& args) {
  if (name != "plugin:event|listen" && name != "plugin:event|unlisten") return std::nullopt;
  auto event = args.find("event");
  if (event == args.end() || !event->is_string()) {
    return fail("invalid args `event` for command `{}`: expected a string", name);
  }
  if (name == "plugin:event|listen") {
    return json::Json(listeners.listen(event->get<std::string>()));
  }
  auto id = args.find("id");
  if (id == args.end() || !id->is_number_unsigned()) {
    return fail("invalid args `id` for command `{}`: expected a non-negative integer", name);
  }
  listeners.unlisten(event->get<std::string>(), id->get<std::uint64_t>());
  return json::Json(nullptr);
}

// The router keeps a reference to the listeners, so they must outlive it. In the Shell both are
// members of the same State.
PluginRouter events_only_plugin_router(EventListeners& listeners) {
  return [&listeners](std::string_view name, const json::Json& args, std::string_view,
                      PluginReply reply) {
    if (auto handled = route_event_plugin(listeners, name, args)) {
      return reply(std::move(*handled));
    }
    reply(fail("Command {} not allowed by ACL", name));
  };
}

// ---- state -----------------------------------------------------------------------------

namespace {

// Since the kernel started this process (its start time in /proc, in clock ticks after
// boot), or nothing when that cannot be read.
std::optional<std::chrono::milliseconds> time_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program's name stands in parentheses and may itself contain spaces or ")", so counting
  // fields is reliable only after the last ")".
  auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(after_name + 2));
  fields.imbue(std::locale::classic());
  std::string field;
  // The fields after the name start with the state (3rd); the start time is the 22nd.
  for (int index = 3; index < 22 && fields >> field; ++index) {
  }
  // The loop has read fields 3 to 21, so the next number is the 22nd.
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  // CLOCK_BOOTTIME also counts time spent suspended, as the kernel's start time does; a clock that
  // stops during suspend would give a result that is too small.
  timespec now{};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const auto since_boot = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  // Multiplying before dividing keeps the part below a second: at 100 ticks a second, 12345 ticks
  // are 123450 ms, where dividing first would give 123000.
  const auto started = std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_boot) - started;
}

}  // namespace

// Everything the callbacks, queued tasks and helper objects share. It is held by shared_ptr
// because event sinks may outlive the Shell, while windows and display sources hold it weakly. The
// GLib signal handlers get a plain pointer to it.
struct Shell::State : std::enable_shared_from_this<Shell::State> {
  ShellConfig config;
  ProgramCommands commands;
  PluginRouter plugins;
  ShellHooks hooks;
  Shell* shell = nullptr;

  GtkApplication* app = nullptr;
  // Both pointers are null until create_window and again once the window is destroyed, so tasks
  // that run late must test them.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Follows the window's life from creation to destruction, so get_window can ask about it without
  // reading the GTK pointer.
  std::atomic<bool> window_alive{false};
  bool setup_ran = false;
  // Decided once, from the first launch's command line and environment.
  bool automation = false;
  bool first_load_logged = false;
  // Text of a failed setup hook; when set, run() reports it and returns 101.
  std::optional<std::string> setup_failure;
  std::atomic<int> exit_status{0};
  // The loop's watches on the ending signals; kept until the Shell goes, so a second signal
  // during the exit hook waits instead of killing the program half-way through it.
  std::vector<guint> signal_sources;
  bool ending_signal_seen = false;
  EventListeners listeners;
  // Counts page loads, so a reply to a call of an earlier page is not taken for a call of
  // the new one (ids restart with every page).
  std::atomic<std::uint64_t> page_generation{0};

  // Work for the GTK thread, in the order it was posted.
  std::mutex outbox_mutex;
  // Guarded by outbox_mutex together with the two flags below. Once closed is set it stays set,
  // and tasks posted after that are dropped.
  std::deque<std::function<void()>> outbox;
  bool drain_scheduled = false;
  bool closed = false;

  // Can be called from any thread. The first task schedules one idle source and later ones join
  // the queue behind it, so three posts before the loop gets round to them cost a single drain. A
  // task refused because the queue is closed is destroyed, along with whatever it captured.
  void post(std::function<void()> task) {
    std::lock_guard lock(outbox_mutex);
    if (closed) return;
    outbox.push_back(std::move(task));
    if (drain_scheduled) return;
    drain_scheduled = true;
    // The heap copy carries a share of the State through GLib's untyped pointer, and the destroy
    // function frees it whether the source ran or was removed. It also keeps the State alive while
    // tasks run, which is why tasks may hold a plain State pointer.
    auto* keep = new std::shared_ptr<State>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<State>*>(data))->drain();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }

  // Tasks are taken out under the lock but run without it, because a task may itself call post(),
  // which takes the same mutex. The flag is reset first, so such a task gets a new drain in a
  // later turn of the loop.
  void drain() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(outbox_mutex);
      tasks.swap(outbox);
      drain_scheduled = false;
      if (closed) return;
    }
    for (auto& task : tasks) task();
  }

  void run_script(const std::string& script) {
    // Scripts may still be queued when the window has been destroyed; they are then dropped.
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- serving the page ----------------------------------------------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<State*>(data);
    auto path = resolve_request_path(webkit_uri_scheme_request_get_path(request));
    std::optional<std::string> body;
    // A path that does not decode and a file that is not in the table end in the same not-found
    // error below.
    if (path && state->config.assets != nullptr) body = state->config.assets->get(*path);
    if (!body) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s",
                                  webkit_uri_scheme_request_get_path(request));
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The text moves to the heap and the GBytes points at it without copying. The string is
    // deleted when the last reference to the bytes goes, which may be well after this function
    // returns.
    auto* owned = new std::string(std::move(*body));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        owned);
    gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // Each unref gives up this function's own reference: the stream keeps the bytes and the
    // response keeps the stream.
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    std::string mime(mime_type_for(*path));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    // The resolved path is tested, not the requested one, so a request for "/" gives "/index.html"
    // and gets its policy too.
    if (path->ends_with(".html")) {
      auto hashes = state->config.assets->csp_hashes(*path);
      std::string policy = policy_with_hashes(state->config.content_security_policy, hashes);
      if (!policy.empty()) {
        soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
      }
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // ---- the page's calls ----------------------------------------------------------------

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* state = static_cast<State*>(data);
    // Only the program's own page may call the program: the view never leaves the
    // program's scheme, and this refuses anything that might still post from elsewhere.
    if (state->view == nullptr || !is_own_page(webkit_web_view_get_uri(state->view))) {
      observability::log_warn(kLogTarget, "Refused a call from a page outside the app");
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge posts the text made by JSON.stringify, so any other kind of value did not come
    // through it and is dropped without an answer.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    auto message = parse_page_message(text);
    // The text belongs to this function. It can be freed here because the parsed message holds its
    // own strings.
    g_free(text);
    if (!message) {
      observability::log_warn(kLogTarget, "Ignored a malformed page message: {}", message.error());
      return;
    }
    state->handle(std::move(*message));
  }

  // Settles one call. Refused messages are answered at once, "plugin:" names go to the plugin
  // router and the rest to the program's commands, so a program command whose name starts with
  // "plugin:" would not be reached.
  void handle(PageMessage message) {
    std::weak_ptr<State> weak = weak_from_this();
    // Taken when the call arrives. If call 3 arrives at generation 1 and the page reloads before
    // the answer, the generation is 2 by then and the old answer is dropped instead of settling
    // the new page's call 3.
    std::uint64_t generation = page_generation.load();
    std::int64_t id = message.id;
    // May be called later and from another thread: the script text is built there and run on the
    // GTK thread. Weak pointers keep an unanswered call from holding the State alive.
    auto reply = [weak, generation, id](Result<json::OrderedJson> outcome) {
      auto state = weak.lock();
      if (!state) return;
      std::string script = reply_script(id, outcome);
      std::weak_ptr<State> again = state;
      state->post([again, generation, script = std::move(script)] {
        auto live = again.lock();
        // Compared inside the task, not when the reply is given, because a new page may load while
        // the task waits in the queue.
        if (!live || live->page_generation.load() != generation) return;
        live->run_script(script);
      });
    };
    if (message.refused) {
      reply(fail(std::move(*message.refused)));
      return;
    }
    const std::string& label = config.window.label;
    if (message.name.starts_with("plugin:")) {
      plugins(message.name, message.args, label, [reply](Result<json::Json> outcome) {
        // Plugins answer with plain JSON; the conversion gives both kinds of call the same reply
        // path.
        if (outcome) return reply(json::OrderedJson(*outcome));
        reply(fail(std::move(outcome.error())));
      });
      return;
    }
    Invocation invocation{message.name, std::move(message.args), label, reply};
    bool taken = false;
    try {
      // False means that no handler knows the name, which is also the result when no commands were
      // set. After true, the answer is the handler's own business, through the reply in the
      // invocation.
      taken = commands && commands(invocation);
    } catch (const std::exception& error) {
      // An exception must not travel up into WebKit's C code that called us, so it becomes a
      // rejection with the exception's text.
      reply(fail("{}", error.what()));
      return;
    }
    if (!taken) reply(fail("Command {} not found", message.name));
  }

  // ---- navigation ----------------------------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those about responses, are left to WebKit's default by returning
    // FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request for a new window is refused even for the program's own address: the page lives in
    // the one window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      observability::log_warn(kLogTarget, "Refused navigation away from the app");
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* state = static_cast<State*>(data);
    // Later loads finish too, but their time since the program started would say nothing about
    // start-up.
    if (event == WEBKIT_LOAD_FINISHED && !state->first_load_logged) {
      // How long the worker waits for the window's content after starting the program.
      state->first_load_logged = true;
      if (auto elapsed = time_since_process_start()) {
        observability::log_info(kLogTarget, "Page loaded {} ms after the program started",
                                elapsed->count());
      }
    }
    // Commit is the point where the new document replaces the old one. Replies still under way to
    // the old page become stale, and its listeners go, since their handlers went with it.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    state->page_generation.fetch_add(1);
    state->listeners.clear();
  }

  // ---- window --------------------------------------------------------------------------

  void create_window() {
    WebKitWebsiteDataManager* data_manager = nullptr;
    // Without a directory the page's storage lives in memory and is gone when the program ends.
    if (config.web_data_directory.empty()) {
      data_manager = webkit_website_data_manager_new_ephemeral();
    } else {
      std::string data = config.web_data_directory.string();
      std::string cache = (config.web_data_directory / "cache").string();
      data_manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    std::string scheme(PAGE_SCHEME);
    // Makes WebKit treat the scheme as it does https in its mixed-content rules.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), scheme.c_str());
    // Registered before the first load below, because the page's very first request already goes
    // through serve.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &State::serve, this, nullptr);
    if (automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&State::on_automation_started),
                       this);
      observability::log_warn(kLogTarget, "The window may be driven by WebDriver");
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = bridge_script(config.platform, config.updates_configured);
    std::string own_pages = std::string(PAGE_ORIGIN) + "/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    std::string handler(MESSAGE_HANDLER_NAME);
    // Connected before the handler is registered, so no message can arrive while nobody receives
    // it. The part after "::" limits the signal to the bridge's own handler name.
    g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                     G_CALLBACK(&State::on_message), this);
    webkit_user_content_manager_register_script_message_handler(content, handler.c_str());

    // The context, the content manager and the automation flag can be set only while the view is
    // being constructed, hence the generic constructor. The view takes its own references, so ours
    // are released just after.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content,
                                        "is-controlled-by-automation", automation, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    // Composited, WebKit draws every frame of the page again through GL, which on a machine
    // without a GPU is a software renderer: a blinking caret alone kept several percent of
    // a core busy. Painted without compositing, only the part of the page that changed is
    // drawn again, and our page (a form, a clock, a few small animations) needs no more.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&State::on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&State::on_load_changed), this);

    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
    // GTK gives a window that cannot be resized the size its content requests and ignores the
    // default size, so the size is set in both places.
    gtk_widget_set_size_request(GTK_WIDGET(view), config.window.width, config.window.height);
    gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
    gtk_window_set_resizable(GTK_WINDOW(window), config.window.resizable);
    if (config.window.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (config.window_icon.rgba != nullptr) {
      // Four bytes a pixel, so a row of a 32-pixel icon takes 128 bytes. The pixbuf does not copy
      // the pixels, and no free function is given: the icon data must stay valid for as long as
      // the window uses it.
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(
          config.window_icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, config.window_icon.width,
          config.window_icon.height, config.window_icon.width * 4, nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    // The container takes over the new view's floating reference, so destroying the window also
    // releases the view.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Files dropped on the window would otherwise be opened as a page.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    // Clearing the pointers here is what lets queued scripts and show, hide or minimise tasks find
    // null and do nothing.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* state = static_cast<State*>(data);
                       state->window_alive = false;
                       state->window = nullptr;
                       state->view = nullptr;
                     }),
                     this);
    window_alive = true;

    std::string address = std::string(PAGE_ORIGIN) + "/";
    std::string_view url = config.window.url;
    // "index.html" and "/index.html" give the same address, because the slash was already added
    // above.
    if (url.starts_with('/')) url.remove_prefix(1);
    address += url;
    webkit_web_view_load_uri(view, address.c_str());
    gtk_widget_show_all(window);
  }

  // A WebDriver session drives the one window there is; it never opens another.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer state) -> WebKitWebView* {
                       // Hands the session the existing view, or null once the window has been
                       // destroyed.
                       return static_cast<State*>(state)->view;
                     }),
                     data);
  }

  // The first activation builds the window and then runs the setup hook, in that order, so the
  // hook can already work with the window, for instance through attach_close_to_tray. A failed
  // hook leaves its text in the State and ends the loop.
  static void on_activate(GApplication*, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (state->setup_ran) {
      // A second launch, or the system asking to reopen the application.
      state->show_and_focus();
      return;
    }
    state->setup_ran = true;
    state->create_window();
    if (!state->hooks.setup) return;
    auto result = state->hooks.setup(*state->shell);
    if (!result) {
      state->setup_failure = result.error();
      g_application_quit(G_APPLICATION(state->app));
    }
  }

  // Every launch's command line arrives here, a second launch's too (forwarded over D-Bus
  // to this, the first instance; the second then ends with the status returned).
  static int on_command_line(GApplication* application, GApplicationCommandLine* command_line,
                             gpointer data) {
    auto* state = static_cast<State*>(data);
    int count = 0;
    char** arguments = g_application_command_line_get_arguments(command_line, &count);
    std::vector<std::string> links;
    // Argument 0 is the program's name. Everything else except the automation switch is passed on
    // as a link, unchecked; telling real links apart is left to the hook.
    for (int index = 1; index < count; ++index) {
      if (arguments[index] != AUTOMATION_ARGUMENT) links.emplace_back(arguments[index]);
    }
    g_strfreev(arguments);
    // Links go out before the activation, so on the first launch the hook gets them before the
    // window exists and before setup has run.
    if (!links.empty() && state->hooks.open_links) state->hooks.open_links(std::move(links));
    // An application that handles its own command line is not activated by GLib, so without this
    // call no window would appear.
    g_application_activate(application);
    return 0;
  }

  void show_and_focus() {
    if (window == nullptr) return;
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  }
};

// ---- the shell ---------------------------------------------------------------------------

Shell::Shell(ShellConfig config, ShellHooks hooks) : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->hooks = std::move(hooks);
  state_->shell = this;
  // The default router knows the event commands alone; set_plugin_router replaces it whole, so a
  // replacement has to route listen and unlisten itself.
  state_->plugins = events_only_plugin_router(state_->listeners);
  // Reads the arguments from the State, so it has to come after the config was moved there.
  state_->automation =
      automation_requested(state_->config.arguments, std::getenv("WEBKIT_INSPECTOR_SERVER"));
  // With single_instance the identifier is claimed on the session bus and later launches are
  // forwarded to the first. Otherwise each launch runs on its own.
  state_->app = gtk_application_new(
      state_->config.identifier.c_str(),
      static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                     (state_->config.single_instance ? G_APPLICATION_DEFAULT_FLAGS
                                                                     : G_APPLICATION_NON_UNIQUE)));
  g_signal_connect(state_->app, "activate", G_CALLBACK(&State::on_activate), state_.get());
  g_signal_connect(state_->app, "command-line", G_CALLBACK(&State::on_command_line), state_.get());
}

// The order matters. The signal watches hold a plain State pointer and go first. Closing the queue
// then stops threads that still hold the State through an event sink from adding work. The window
// goes next, while its destroy handler can still write to the State, and the application last.
Shell::~Shell() {
  for (guint source : state_->signal_sources) g_source_remove(source);
  {
    std::lock_guard lock(state_->outbox_mutex);
    state_->closed = true;
    state_->outbox.clear();
  }
  if (state_->window != nullptr) gtk_widget_destroy(state_->window);
  g_object_unref(state_->app);
}

void Shell::set_program_commands(ProgramCommands commands) {
  state_->commands = std::move(commands);
}

void Shell::set_plugin_router(PluginRouter plugins) {
  state_->plugins = std::move(plugins);
}

namespace {

struct EndingSignal {
  int number;
  const char* name;
};
// What logout, `kill`, a service manager and a terminal send.
constexpr EndingSignal kEndingSignals[] = {
    {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

}  // namespace

int Shell::run() {
  // An ending signal quits as the tray's Quit does: the engine is stopped, the loop ends, the
  // exit hook runs, the status is 0 (unless an exit was already asked for with another). Without
  // this the default action would end the process at once and leave the engine recording on its
  // own.
  struct Watch {
    State* state;
    const EndingSignal* signal;
  };
  for (const auto& ending : kEndingSignals) {
    // GLib calls this from the main loop and not from inside the signal handler, so it may log,
    // lock and call the hook freely.
    state_->signal_sources.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, ending.number,
        +[](gpointer data) -> gboolean {
          const auto* watch = static_cast<const Watch*>(data);
          State& state = *watch->state;
          observability::log_info(kLogTarget, "Received {}; quitting", watch->signal->name);
          // The first signal goes to the hook, which can end the program in its own way. A second
          // one quits the loop directly, so a hook that gets stuck waiting does not hold the
          // program open.
          if (!state.ending_signal_seen && state.hooks.on_ending_signal) {
            state.ending_signal_seen = true;
            state.hooks.on_ending_signal(*state.shell);
          } else {
            g_application_quit(G_APPLICATION(state.app));
          }
          // Keeps the watch in place for the next signal.
          return G_SOURCE_CONTINUE;
        },
        new Watch{state_.get(), &ending},
        +[](gpointer data) { delete static_cast<Watch*>(data); }));
  }
  // The pointers lead into the strings of the State's config, which stay put while the loop runs.
  // The closing null is not counted: two arguments make three entries and a count of 2.
  std::vector<char*> argv;
  for (std::string& argument : state_->config.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int status =
      g_application_run(G_APPLICATION(state_->app), static_cast<int>(argv.size() - 1), argv.data());
  {
    // Nothing posted from now on would ever run: refuse it, so a thread waiting for an
    // answer from the GTK thread learns so at once.
    std::lock_guard lock(state_->outbox_mutex);
    state_->closed = true;
    state_->outbox.clear();
  }
  // A failed setup returns here, so on_exit does not run for a program that never got started.
  if (auto message = setup_failure_message()) {
    standard_error::print_line(std::string_view(*message));
    return 101;
  }
  // A status of its own from the loop wins; the one given to exit() is used when the loop ended
  // with 0.
  if (status == 0) status = state_->exit_status.load();
  if (state_->hooks.on_exit) state_->hooks.on_exit();
  return status;
}

std::optional<std::string> Shell::setup_failure_message() const {
  if (!state_->setup_failure) return std::nullopt;
  return "Failed to setup app: error encountered during setup hook: " + *state_->setup_failure;
}

void Shell::exit(int status) {
  // Stored before the quit is posted, so run() finds it as soon as the loop has ended.
  state_->exit_status = status;
  post([state = state_.get()] { g_application_quit(G_APPLICATION(state->app)); });
}

namespace {

// Checked on the GTK thread, in order with the page's listen and unlisten calls.
void emit_to_page(Shell::State& state, std::string_view name, const json::Json& payload) {
  // The name and the finished script are copied into the task, so the caller's payload need not
  // live on. The plain reference holds because the source that runs the task owns a share of the
  // State.
  state.post([&state, event = std::string(name), script = event_script(name, payload)] {
    if (state.listeners.has_listener(event)) state.run_script(script);
  });
}

// Holds the State itself and not the Shell, so background work may keep emitting after the Shell
// has gone; the closed queue then drops the events.
class SharedEventSink final : public EventSink {
 public:
  explicit SharedEventSink(std::shared_ptr<Shell::State> state) : state_(std::move(state)) {}
  void emit(std::string_view name, const json::Json& payload) override {
    emit_to_page(*state_, name, payload);
  }

 private:
  std::shared_ptr<Shell::State> state_;
};

}  // namespace

void Shell::emit(std::string_view name, const json::Json& payload) {
  emit_to_page(*state_, name, payload);
}

std::shared_ptr<EventSink> Shell::shared_event_sink() {
  return std::make_shared<SharedEventSink>(state_);
}

namespace {

// Showing already presents the window, which also gives it focus.
class MainWindow final : public Window {
 public:
  explicit MainWindow(std::weak_ptr<Shell::State> state) : state_(std::move(state)) {}
  Result<void> show() override { return present(); }
  Result<void> set_focus() override { return present(); }

 private:
  Result<void> present() {
    auto state = state_.lock();
    if (!state) return fail("the window is gone");
    // Success means that the request was queued, not that the window is visible yet.
    state->post([raw = state.get()] { raw->show_and_focus(); });
    return {};
  }

  std::weak_ptr<Shell::State> state_;
};

}  // namespace

namespace {

// How long a thread other than GTK's waits for the monitor list; the GTK thread may be busy
// shutting down and never get to it.
constexpr std::chrono::seconds kMonitorQueryWait{1};

// GDK gives logical pixels and a whole scale factor; physical pixels are their product.
Monitor monitor_of(GdkMonitor* gdk_monitor) {
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(gdk_monitor, &geometry);
  GdkRectangle work_area{};
  gdk_monitor_get_workarea(gdk_monitor, &work_area);
  // A scale below 1 would turn every size into zero.
  const int scale = std::max(1, gdk_monitor_get_scale_factor(gdk_monitor));
  const auto length = [scale](int logical) {
    // Negative lengths are cut to 0 before the cast, where -1 would turn into 4294967295.
    // Positions stay signed, since a monitor may lie left of or above the origin.
    return static_cast<std::uint32_t>(std::max(0, logical)) * static_cast<std::uint32_t>(scale);
  };
  Monitor monitor;
  if (const char* model = gdk_monitor_get_model(gdk_monitor); model != nullptr)
    monitor.name = model;
  monitor.x = geometry.x * scale;
  monitor.y = geometry.y * scale;
  monitor.width = length(geometry.width);
  monitor.height = length(geometry.height);
  monitor.scale_factor = scale;
  monitor.work_area_x = work_area.x * scale;
  monitor.work_area_y = work_area.y * scale;
  monitor.work_area_width = length(work_area.width);
  monitor.work_area_height = length(work_area.height);
  return monitor;
}

// GTK thread only.
Result<MonitorList> read_monitors() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("no display");
  MonitorList list;
  // There may be no primary monitor; the field then keeps its initial value and the list below is
  // still filled. A primary monitor also appears in that list.
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display); primary != nullptr)
    list.primary = monitor_of(primary);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i); monitor != nullptr)
      list.monitors.push_back(monitor_of(monitor));
  }
  return list;
}

class ShellDisplays final : public DisplaySource {
 public:
  explicit ShellDisplays(std::weak_ptr<Shell::State> state) : state_(std::move(state)) {}

  Result<MonitorList> monitors() override {
    // On the GTK thread the list is read directly. Waiting for a posted task there would block the
    // very loop that has to run it, until the wait ran out.
    if (g_main_context_is_owner(g_main_context_default())) return read_monitors();
    auto state = state_.lock();
    if (!state) return fail("the shell is gone");
    // A task the shell drops (it is closing) breaks the promise, which ends the wait.
    auto answer = std::make_shared<std::promise<Result<MonitorList>>>();
    auto future = answer->get_future();
    state->post([answer = std::move(answer)] { answer->set_value(read_monitors()); });
    // Gives up this thread's share before the wait, so a slow answer does not keep the State alive
    // from here.
    state.reset();
    if (future.wait_for(kMonitorQueryWait) != std::future_status::ready)
      return fail("the window system did not answer in time");
    try {
      // get() throws future_error when the promise was destroyed without an answer.
      return future.get();
    } catch (const std::future_error&) {
      return fail("the shell is gone");
    }
  }

 private:
  std::weak_ptr<Shell::State> state_;
};

}  // namespace

std::shared_ptr<DisplaySource> Shell::display_source() {
  return std::make_shared<ShellDisplays>(state_);
}

// Null for any other label, before the window is created and after it is destroyed. A hidden
// window still counts as there.
std::shared_ptr<Window> Shell::get_window(std::string_view label) {
  if (label != state_->config.window.label || !state_->window_alive) return nullptr;
  return std::make_shared<MainWindow>(state_);
}

void Shell::show_and_focus_main() {
  post([state = state_.get()] { state->show_and_focus(); });
}

void Shell::hide_main() {
  post([state = state_.get()] {
    if (state->window != nullptr) gtk_widget_hide(state->window);
  });
}

void Shell::minimize_main() {
  post([state = state_.get()] {
    if (state->window != nullptr) gtk_window_iconify(GTK_WINDOW(state->window));
  });
}

// Works on the window directly, so it belongs on the GTK thread once the window exists, such as in
// the setup hook; earlier it does nothing. Returning TRUE stops GTK's default of destroying the
// window, so the page keeps running while hidden.
void Shell::attach_close_to_tray() {
  if (state_->window == nullptr) return;
  g_signal_connect(state_->window, "delete-event",
                   G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(window);
                     return TRUE;
                   }),
                   nullptr);
}

EventListeners& Shell::listeners() {
  return state_->listeners;
}

void Shell::post(std::function<void()> task) {
  state_->post(std::move(task));
}

// A borrowed pointer, null before the window is created and after it is destroyed; the caller must
// not release it.
void* Shell::native_window() const {
  return state_->window;
}
void* Shell::native_web_view() const {
  return state_->view;
}

}  // namespace framewell::platform::shell
